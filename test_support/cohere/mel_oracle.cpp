#include "test_support/cohere/mel_oracle.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "platform/sys/json_text.h"

namespace test_support::cohere {

namespace {

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs `command` through the shell and returns its standard output.
std::string run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot start: " + command);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  if (pclose(pipe) != 0) throw std::runtime_error("failed: " + command + "\n" + output);
  return output;
}

std::string readBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::vector<float> soxSynth(const std::string& synthArguments, const std::filesystem::path& file) {
  run(quoted(KV_SOX) + " -R -n -r 16000 -c 1 -e floating-point -b 32 -t raw " + quoted(file.string()) + " synth " +
      synthArguments + " 2>&1");
  const std::string bytes = readBytes(file);
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

std::vector<OracleResult> runMelOracle(const kestrelvox::CohereMelSpectrogram::Config& config,
                                       const std::vector<OracleJob>& jobs, const std::filesystem::path& workFolder,
                                       int repeat) {
  nlohmann::json spec;
  spec["config"] = {
      {"sampleRate", config.sampleRate},
      {"winLength", config.winLength},
      {"hopLength", config.hopLength},
      {"nMels", config.nMels},
      {"fMin", config.fMin},
      {"fMax", config.fMax},
      {"magPower", config.magPower},
      {"logZeroGuard", config.logZeroGuard},
      {"cmvnEpsilon", config.cmvnEpsilon},
  };
  spec["repeat"] = repeat;
  spec["jobs"] = nlohmann::json::array();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    spec["jobs"].push_back({{"input", jobs[i].input.string()},
                            {"output", (workFolder / ("oracle_" + std::to_string(i) + ".bin")).string()},
                            {"preemph", jobs[i].preemph}});
  }
  const auto specFile = workFolder / "oracle_jobs.json";
  std::ofstream(specFile) << platform::sys::dumpJson(spec);

  const std::string printed =
      run(quoted(KV_PYTHON3) + " " + quoted(KV_COHERE_MEL_ORACLE) + " " + quoted(specFile.string()));

  std::vector<OracleResult> results(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const std::string bytes = readBytes(workFolder / ("oracle_" + std::to_string(i) + ".bin"));
    std::int64_t header[3];
    if (bytes.size() < sizeof header) throw std::runtime_error("short oracle output");
    std::memcpy(header, bytes.data(), sizeof header);
    const auto [rows, frames, valid] = header;
    if (rows < 0 || frames < 0 ||
        bytes.size() != sizeof header + static_cast<std::size_t>(rows * frames) * sizeof(float)) {
      throw std::runtime_error("oracle output of the wrong size");
    }
    auto& result = results[i];
    result.validFrames = valid;
    result.mel.assign(static_cast<std::size_t>(rows), std::vector<float>(static_cast<std::size_t>(frames)));
    for (std::int64_t m = 0; m < rows; ++m) {
      std::memcpy(result.mel[static_cast<std::size_t>(m)].data(),
                  bytes.data() + sizeof header + static_cast<std::size_t>(m * frames) * sizeof(float),
                  static_cast<std::size_t>(frames) * sizeof(float));
    }
  }

  if (repeat > 0) {
    // One "ms_per_call=<value>" line per job, in job order.
    std::size_t job = 0;
    std::string_view rest = printed;
    constexpr std::string_view key = "ms_per_call=";
    while (job < results.size()) {
      const auto at = rest.find(key);
      if (at == std::string_view::npos) throw std::runtime_error("oracle printed no timing:\n" + printed);
      rest.remove_prefix(at + key.size());
      const auto end = rest.find('\n');
      const std::string_view number = rest.substr(0, end);
      double value = 0;
      const auto parsed = std::from_chars(number.data(), number.data() + number.size(), value);
      if (parsed.ec != std::errc()) throw std::runtime_error("unreadable timing: " + std::string(number));
      results[job++].msPerCall = value;
    }
  }
  return results;
}

}  // namespace test_support::cohere
