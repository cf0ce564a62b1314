#include "talvex/distribution/executable_installer.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/sys/files.h"
#include "talvex/distribution/updater_error.h"

namespace talvex {
namespace {

[[noreturn]] void installationFailed(const std::string& why) {
  throw UpdaterError(UpdaterError::Code::installationFailed, "The update could not be installed: " + why);
}

}  // namespace

std::string unpackGzip(std::string_view compressed, std::size_t limit) {
  z_stream stream{};
  // 16 + the largest window: a gzip header and trailer, nothing else.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) installationFailed("the unpacker could not start.");
  struct End {
    z_stream* stream;
    ~End() { inflateEnd(stream); }
  } end{&stream};

  std::string output;
  std::vector<unsigned char> buffer(256 * 1024);
  std::size_t offset = 0;
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    if (stream.avail_in == 0 && offset < compressed.size()) {
      // zlib counts in 32-bit units; feed large inputs in slices.
      const std::size_t slice = std::min<std::size_t>(compressed.size() - offset, 1U << 30);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data() + offset));
      stream.avail_in = static_cast<uInt>(slice);
      offset += slice;
    }
    stream.next_out = buffer.data();
    stream.avail_out = static_cast<uInt>(buffer.size());
    status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) {
      if (status == Z_BUF_ERROR && stream.avail_in == 0 && offset == compressed.size()) {
        installationFailed("the payload ends before its gzip stream does.");
      }
      installationFailed("the payload is not valid gzip data.");
    }
    const std::size_t produced = buffer.size() - stream.avail_out;
    if (output.size() + produced > limit) installationFailed("the payload unpacks to more than the allowed size.");
    output.append(reinterpret_cast<const char*>(buffer.data()), produced);
  }
  if (stream.avail_in != 0 || offset != compressed.size())
    installationFailed("the payload has data after its gzip stream.");
  return output;
}

void installExecutable(const std::filesystem::path& executable, std::string_view gzipPayload) {
  // Bounds the memory a signed but faulty payload could take; no real build comes near it.
  constexpr std::size_t kMaximumUnpackedBytes = std::size_t{2} * 1024 * 1024 * 1024;
  const std::string unpacked = unpackGzip(gzipPayload, kMaximumUnpackedBytes);
  if (unpacked.empty()) installationFailed("the payload is empty.");
  try {
    platform::sys::writeFileAtomically(executable, unpacked);
  } catch (const std::filesystem::filesystem_error& error) {
    installationFailed(executable.string() + " cannot be replaced (" + error.code().message() + ").");
  }
}

std::filesystem::path runningExecutableToReplace() {
  auto path = platform::sys::runningExecutable();
  if (!path) installationFailed("the running program cannot be found.");
  return *path;
}

void relaunchExecutable(const std::filesystem::path& executable) {
  std::string commandLine;
  try {
    commandLine = platform::sys::readFile("/proc/self/cmdline");
  } catch (const std::filesystem::filesystem_error& error) {
    throw UpdaterError(
        UpdaterError::Code::relaunchFailed,
        "The updated app could not be started: its arguments cannot be read (" + error.code().message() + ").");
  }
  // NUL-separated, each argument NUL-terminated.
  std::vector<std::string> arguments;
  for (std::size_t start = 0; start < commandLine.size();) {
    const std::size_t end = std::min(commandLine.find('\0', start), commandLine.size());
    arguments.emplace_back(commandLine.substr(start, end - start));
    start = end + 1;
  }
  if (arguments.empty()) arguments.push_back(executable.string());
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  ::execv(executable.c_str(), argv.data());
  const std::error_code failure(errno, std::generic_category());
  throw UpdaterError(UpdaterError::Code::relaunchFailed,
                     "The updated app could not be started: " + failure.message() + ".");
}

}  // namespace talvex
