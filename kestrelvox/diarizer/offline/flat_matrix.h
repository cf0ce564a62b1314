#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrelvox {

// A row-major table of equal rows in one allocation: element (r, c) is
// values()[r * columns() + c]. Per-frame tables of long recordings stay one
// block each instead of one vector per row.
template <typename T>
class FlatMatrix {
 public:
  FlatMatrix() = default;
  FlatMatrix(std::size_t rows, std::size_t columns, T fill = T{})
      : rows_(rows), columns_(columns), values_(rows * columns, fill) {}
  // Throws std::invalid_argument unless `values` holds rows x columns entries.
  FlatMatrix(std::size_t rows, std::size_t columns, std::vector<T> values)
      : rows_(rows), columns_(columns), values_(std::move(values)) {
    if (values_.size() != rows_ * columns_) {
      throw std::invalid_argument("FlatMatrix: " + std::to_string(values_.size()) + " values for " +
                                  std::to_string(rows_) + " x " + std::to_string(columns_));
    }
  }
  // Throws std::invalid_argument when a row's length differs from the first row's.
  static FlatMatrix fromRows(const std::vector<std::vector<T>>& rows) {
    const std::size_t columns = rows.empty() ? 0 : rows.front().size();
    std::vector<T> values;
    values.reserve(rows.size() * columns);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (rows[r].size() != columns) {
        throw std::invalid_argument("FlatMatrix: row " + std::to_string(r) + " has " +
                                    std::to_string(rows[r].size()) + " values, the first row " +
                                    std::to_string(columns));
      }
      values.insert(values.end(), rows[r].begin(), rows[r].end());
    }
    return FlatMatrix(rows.size(), columns, std::move(values));
  }

  std::size_t rows() const { return rows_; }
  std::size_t columns() const { return columns_; }
  bool empty() const { return rows_ == 0; }
  std::span<const T> row(std::size_t r) const { return {values_.data() + r * columns_, columns_}; }
  std::span<T> row(std::size_t r) { return {values_.data() + r * columns_, columns_}; }
  const T& operator()(std::size_t r, std::size_t c) const { return values_[r * columns_ + c]; }
  T& operator()(std::size_t r, std::size_t c) { return values_[r * columns_ + c]; }
  const std::vector<T>& values() const { return values_; }
  std::vector<T>& values() { return values_; }
  std::vector<std::vector<T>> toRows() const {
    std::vector<std::vector<T>> result;
    result.reserve(rows_);
    for (std::size_t r = 0; r < rows_; ++r) result.emplace_back(row(r).begin(), row(r).end());
    return result;
  }

  bool operator==(const FlatMatrix&) const = default;

 private:
  std::size_t rows_ = 0;
  std::size_t columns_ = 0;
  std::vector<T> values_;
};

}  // namespace kestrelvox
