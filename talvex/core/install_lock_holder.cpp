// Holds the model installation lock from a process of its own, as a sibling
// application would.
//
//   install_lock_holder <lock file> [<model folder to copy> <destination>]
//
// Takes the lock (waiting for it), copies the model folder into place when
// asked, writes "locked" on standard output, and holds the lock until its
// standard input ends or brings a line; then it exits, which releases it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::cerr << "usage: install_lock_holder <lock file> [<model folder> <destination>]\n";
    return 2;
  }
  const std::filesystem::path lockFile = argv[1];
  std::filesystem::create_directories(lockFile.parent_path());
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
    std::perror("install_lock_holder");
    return 1;
  }
  if (argc == 4) {
    const std::filesystem::path destination = argv[3];
    std::filesystem::remove_all(destination);
    std::filesystem::create_directories(destination.parent_path());
    std::filesystem::copy(argv[2], destination, std::filesystem::copy_options::recursive);
  }
  std::cout << "locked" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  return 0;
}
