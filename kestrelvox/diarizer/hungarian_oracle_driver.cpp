// Reads assignment and DER problems from standard input and writes our
// answers, one line each, for the scipy oracle (hungarian_oracle_test.py).
//
//   solve <n> <n*n integer costs>               -> <n columns>
//   max <rows> <columns> <rows*columns scores>  -> <rows columns, -1 for none>
//   der <step> <collar> <nRef> <nHyp> then <label start end> per segment
//                                               -> <pairs> <hyp ref>...
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "kestrelvox/diarizer/diarization_der.h"
#include "kestrelvox/diarizer/hungarian_assignment.h"

namespace {

using namespace kestrelvox;

void printList(const std::vector<int>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) std::cout << (i ? " " : "") << values[i];
  std::cout << '\n';
}

std::vector<DERSpeakerSegment> readSegments(std::istream& in, std::size_t count) {
  std::vector<DERSpeakerSegment> segments(count);
  for (auto& s : segments) in >> s.speaker >> s.start >> s.end;
  return segments;
}

}  // namespace

int main() {
  std::cin.imbue(std::locale::classic());
  std::cout.imbue(std::locale::classic());
  std::string command;
  while (std::cin >> command) {
    if (command == "solve") {
      int n = 0;
      std::cin >> n;
      std::vector<std::int64_t> cost(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
      for (auto& c : cost) std::cin >> c;
      printList(HungarianAssignment::solve(cost, n));
    } else if (command == "max") {
      std::size_t rows = 0, columns = 0;
      std::cin >> rows >> columns;
      std::vector<std::vector<double>> scores(rows, std::vector<double>(columns));
      for (auto& row : scores) {
        for (double& s : row) std::cin >> s;
      }
      printList(HungarianAssignment::maxScoreAssignment(scores));
    } else if (command == "der") {
      double step = 0, collar = 0;
      std::size_t refCount = 0, hypCount = 0;
      std::cin >> step >> collar >> refCount >> hypCount;
      const auto ref = readSegments(std::cin, refCount);
      const auto hyp = readSegments(std::cin, hypCount);
      const DERResult result = DiarizationDER::compute(ref, hyp, step, collar);
      std::cout << result.mapping.size();
      for (const auto& [h, r] : result.mapping) std::cout << ' ' << h << ' ' << r;
      std::cout << '\n';
    } else {
      std::cerr << "unknown command " << command << '\n';
      return 2;
    }
    if (!std::cin) {
      std::cerr << "truncated input after " << command << '\n';
      return 2;
    }
  }
  return 0;
}
