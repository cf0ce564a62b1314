#include "kestrelvox/diarizer/offline/clustering/centroid_linkage.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "platform/dsp/dispatch.h"

namespace {

struct NanError {};

using Node = std::uint32_t;

// Squared Euclidean distances from `x` to four rows at once, each one an
// in-order fused multiply-add chain over the dimensions, so every result has
// the bits of the one-row chain whichever clone runs.
KV_FMA_CLONES void squaredDistances4(const double* __restrict x, const double* __restrict r0,
                                     const double* __restrict r1, const double* __restrict r2,
                                     const double* __restrict r3, std::size_t d, double* __restrict out) {
  double a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  for (std::size_t k = 0; k < d; ++k) {
    const double v = x[k];
    const double e0 = v - r0[k], e1 = v - r1[k], e2 = v - r2[k], e3 = v - r3[k];
    a0 = std::fma(e0, e0, a0);
    a1 = std::fma(e1, e1, a1);
    a2 = std::fma(e2, e2, a2);
    a3 = std::fma(e3, e3, a3);
  }
  out[0] = a0;
  out[1] = a1;
  out[2] = a2;
  out[3] = a3;
}

KV_FMA_CLONES double squaredDistance(const double* __restrict x, const double* __restrict y, std::size_t d) {
  double acc = 0;
  for (std::size_t k = 0; k < d; ++k) {
    const double e = x[k] - y[k];
    acc = std::fma(e, e, acc);
  }
  return acc;
}

KV_FMA_CLONES void mergeCentroid(const double* __restrict a, double countA, const double* __restrict b, double countB,
                                 std::size_t d, double* __restrict out) {
  const double total = countA + countB;
  for (std::size_t k = 0; k < d; ++k) out[k] = std::fma(a[k], countA, b[k] * countB) / total;
}

class CentroidLinkage {
 public:
  CentroidLinkage(const double* data, std::size_t n, std::size_t d)
      : data_(data),
        n_(n),
        d_(d),
        centroids_(n - 1),
        members_(2 * n - 1, 1),
        candidate_(2 * n - 2, 0),
        bound_(2 * n - 2, 0.0),
        successor_(2 * n, 0),
        predecessor_(2 * n, 0),
        heap_(n - 1),
        slotOf_(2 * n - 2, 0) {
    for (std::size_t i = 0; i + 1 < 2 * n; ++i) {
      successor_[i] = static_cast<Node>(i + 1);
      predecessor_[i + 1] = static_cast<Node>(i);
    }
    merges_.reserve(n - 1);
  }

  void run(double* out) {
    initialBounds();
    const Node last = static_cast<Node>(2 * n_ - 2);
    for (Node m = static_cast<Node>(n_); m <= last; ++m) {
      Node a = heap_[0];
      while (!active(candidate_[a])) {
        nearestBelow(a, a);
        siftDown(slotOf_[a]);
        a = heap_[0];
      }
      const Node b = candidate_[a];
      deactivate(a);
      deactivate(b);
      merges_.push_back({b, a, bound_[a]});
      members_[m] = members_[a] + members_[b];
      if (m < last) {
        centroids_[m - n_] = takeRow();
        mergeCentroid(row(a), members_[a], row(b), members_[b], d_, centroids_[m - n_].get());
        releaseRow(a);
        releaseRow(b);
        nearestBelow(m, m);
        heapRemove(start_ > b ? start_ : b);
        heapReplace(a, m, bound_[m]);
      }
    }
    for (std::size_t k = 0; k < merges_.size(); ++k) {
      out[4 * k] = merges_[k].first;
      out[4 * k + 1] = merges_[k].second;
      out[4 * k + 2] = std::sqrt(merges_[k].distance);
      out[4 * k + 3] = members_[n_ + k];
    }
  }

 private:
  struct Merge {
    Node first, second;
    double distance;
  };

  const double* row(Node node) const {
    return node < n_ ? data_ + std::size_t{node} * d_ : centroids_[node - n_].get();
  }

  // Centroid rows live only while their node is active: a merged node's row
  // goes back to a free list when it merges again, so the store holds the
  // active merged nodes' rows instead of one row per merge.
  std::unique_ptr<double[]> takeRow() {
    if (freeRows_.empty()) return std::make_unique<double[]>(d_);
    std::unique_ptr<double[]> row = std::move(freeRows_.back());
    freeRows_.pop_back();
    return row;
  }
  void releaseRow(Node node) {
    if (node >= n_) freeRows_.push_back(std::move(centroids_[node - n_]));
  }
  bool active(Node node) const { return successor_[node] != 0; }

  static double checked(double distance) {
    if (std::isnan(distance)) throw NanError{};
    return distance;
  }

  // The node below `limit` nearest to `node` among the active ones, walking
  // the active list from its start; the first wins on equal distances.
  void nearestBelow(Node node, Node limit) {
    Node best = start_;
    double bestDistance = checked(squaredDistance(row(node), row(start_), d_));
    Node j = successor_[start_];
    const double* x = row(node);
    double four[4];
    while (j < limit) {
      const Node j1 = successor_[j];
      if (j1 < limit) {
        const Node j2 = successor_[j1];
        if (j2 < limit) {
          const Node j3 = successor_[j2];
          if (j3 < limit) {
            squaredDistances4(x, row(j), row(j1), row(j2), row(j3), d_, four);
            const Node ids[4] = {j, j1, j2, j3};
            for (int k = 0; k < 4; ++k) {
              if (checked(four[k]) < bestDistance) {
                bestDistance = four[k];
                best = ids[k];
              }
            }
            j = successor_[j3];
            continue;
          }
        }
      }
      const double distance = checked(squaredDistance(x, row(j), d_));
      if (distance < bestDistance) {
        bestDistance = distance;
        best = j;
      }
      j = j1;
    }
    candidate_[node] = best;
    bound_[node] = bestDistance;
  }

  void initialBounds() {
    for (Node i = 1; i < n_; ++i) {
      Node best = 0;
      double bestDistance = std::numeric_limits<double>::infinity();
      const double* x = row(i);
      Node j = 0;
      double four[4];
      for (; j + 4 <= i; j += 4) {
        squaredDistances4(x, row(j), row(j + 1), row(j + 2), row(j + 3), d_, four);
        for (Node k = 0; k < 4; ++k) {
          if (checked(four[k]) < bestDistance) {
            bestDistance = four[k];
            best = j + k;
          }
        }
      }
      for (; j < i; ++j) {
        const double distance = checked(squaredDistance(x, row(j), d_));
        if (distance < bestDistance) {
          bestDistance = distance;
          best = j;
        }
      }
      candidate_[i] = best;
      bound_[i] = bestDistance;
      heap_[i - 1] = i;
      slotOf_[i] = i - 1;
    }
    heapSize_ = n_ - 1;
    for (std::size_t s = (n_ - 1) / 2; s-- > 0;) siftDown(s);
  }

  void deactivate(Node node) {
    if (node == start_) {
      start_ = successor_[node];
    } else {
      successor_[predecessor_[node]] = successor_[node];
      predecessor_[successor_[node]] = predecessor_[node];
    }
    successor_[node] = 0;
  }

  double key(std::size_t slot) const { return bound_[heap_[slot]]; }
  void swapSlots(std::size_t s, std::size_t t) {
    std::swap(heap_[s], heap_[t]);
    slotOf_[heap_[s]] = static_cast<Node>(s);
    slotOf_[heap_[t]] = static_cast<Node>(t);
  }
  void siftDown(std::size_t slot) {
    for (;;) {
      const std::size_t left = 2 * slot + 1;
      if (left >= heapSize_) return;
      const std::size_t right = left + 1;
      std::size_t child;
      if (key(left) < key(slot)) {
        child = (right < heapSize_ && key(right) < key(left)) ? right : left;
      } else {
        if (right >= heapSize_ || key(right) >= key(slot)) return;
        child = right;
      }
      swapSlots(slot, child);
      slot = child;
    }
  }
  void siftUp(std::size_t slot) {
    while (slot > 0) {
      const std::size_t parent = (slot - 1) / 2;
      if (!(key(slot) < key(parent))) return;
      swapSlots(slot, parent);
      slot = parent;
    }
  }
  void heapRemove(Node node) {
    const std::size_t slot = slotOf_[node];
    const double removedKey = bound_[node];
    --heapSize_;
    if (slot == heapSize_) return;
    heap_[slot] = heap_[heapSize_];
    slotOf_[heap_[slot]] = static_cast<Node>(slot);
    if (key(slot) <= removedKey) {
      siftUp(slot);
    } else {
      siftDown(slot);
    }
  }
  void heapReplace(Node old, Node replacement, double newKey) {
    const std::size_t slot = slotOf_[old];
    const double oldKey = bound_[old];
    heap_[slot] = replacement;
    slotOf_[replacement] = static_cast<Node>(slot);
    bound_[replacement] = newKey;
    if (newKey <= oldKey) {
      siftUp(slot);
    } else {
      siftDown(slot);
    }
  }

  const double* data_;
  std::size_t n_;
  std::size_t d_;
  std::vector<std::unique_ptr<double[]>> centroids_;
  std::vector<std::unique_ptr<double[]>> freeRows_;
  std::vector<std::uint32_t> members_;
  std::vector<Node> candidate_;
  std::vector<double> bound_;
  std::vector<Node> successor_;
  std::vector<Node> predecessor_;
  Node start_ = 0;
  std::vector<Node> heap_;
  std::vector<Node> slotOf_;
  std::size_t heapSize_ = 0;
  std::vector<Merge> merges_;
};

}  // namespace

extern "C" uint32_t kv_compute_centroid_linkage(const double* data, uint64_t n, uint64_t d, double* out,
                                                uint64_t outLength) {
  if (data == nullptr || out == nullptr) return 1;
  if (n == 0) return 0;
  if (d == 0) return 1;
  constexpr uint64_t two31 = uint64_t{1} << 31;
  if (n >= two31 || d >= two31) return 2;
  if (n >= (uint64_t{1} << 30) || (n - 1) * d >= (uint64_t{1} << 32)) return 2;
  if (outLength < 4 * (n - 1)) return 3;
  if (n == 1) return 0;
  try {
    CentroidLinkage linkage(data, static_cast<std::size_t>(n), static_cast<std::size_t>(d));
    std::vector<double> result(4 * (n - 1));
    linkage.run(result.data());
    std::copy(result.begin(), result.end(), out);
    return 0;
  } catch (const std::bad_alloc&) {
    return 4;
  } catch (const NanError&) {
    return 5;
  } catch (const std::exception&) {
    return 5;
  } catch (...) {
    return 255;
  }
}
