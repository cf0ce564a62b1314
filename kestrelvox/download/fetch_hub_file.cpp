// Puts one hub file in place from a process of its own, as a second engine
// on the same model cache would. Reads the hub's address from the
// environment (REGISTRY_URL), like the engine.
//
//   fetch_hub_file <repository> <path> <listed size> <listed SHA-256 or -> <destination>
//
// Prints the outcome ("downloaded", "alreadyPresent", "createdEmpty") and
// exits 0, or prints the error and exits 1.
#include <charconv>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "kestrelvox/download/download_config.h"
#include "kestrelvox/download/file_downloader.h"
#include "kestrelvox/download/hf_tree_lister.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: fetch_hub_file <repository> <path> <listed size> <listed SHA-256 or -> <destination>\n";
    return 2;
  }
  kestrelvox::RemoteFile file{argv[2]};
  const std::string_view size = argv[3];
  if (std::from_chars(size.data(), size.data() + size.size(), file.size).ec != std::errc()) {
    std::cerr << "fetch_hub_file: not a size: " << size << "\n";
    return 2;
  }
  if (std::string_view(argv[4]) != "-") file.sha256 = argv[4];
  try {
    using Outcome = kestrelvox::FileDownloader::Outcome;
    const Outcome outcome = kestrelvox::FileDownloader::ensure(file, argv[1], argv[5], false,
                                                               kestrelvox::DownloadConfig::defaults());
    std::cout << (outcome == Outcome::downloaded       ? "downloaded"
                  : outcome == Outcome::alreadyPresent ? "alreadyPresent"
                                                       : "createdEmpty")
              << std::endl;
    return 0;
  } catch (const std::exception& error) {
    std::cout << "error: " << error.what() << std::endl;
    return 1;
  }
}
