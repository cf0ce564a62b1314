#include "test_support/net/local_https_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "test_support/base/temporary_directory.h"

namespace test_support {
namespace {

namespace fs = std::filesystem;

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

template <typename T, void (*Free)(T*)>
struct Owned {
  T* pointer = nullptr;
  ~Owned() {
    if (pointer) Free(pointer);
  }
};

void require(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(std::string("LocalHttpsServer: ") + what);
}

// A P-256 key and a certificate for 127.0.0.1 signed with it, valid from an
// hour ago for a day, written as PEM files.
void makeCertificate(const fs::path& certificateFile, const fs::path& keyFile) {
  Owned<EVP_PKEY, EVP_PKEY_free> key{EVP_EC_gen("P-256")};
  require(key.pointer != nullptr, "key generation failed");
  Owned<X509, X509_free> certificate{X509_new()};
  X509* cert = certificate.pointer;
  require(cert != nullptr, "no certificate");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key.pointer);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                   std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                                   std::pair{NID_subject_key_identifier, "hash"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    require(extension != nullptr, "certificate extension");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  require(X509_sign(cert, key.pointer, EVP_sha256()) > 0, "signing failed");

  FILE* out = std::fopen(certificateFile.c_str(), "wb");
  require(out != nullptr && PEM_write_X509(out, cert) == 1, "cannot write the certificate");
  std::fclose(out);
  out = std::fopen(keyFile.c_str(), "wb");
  require(out != nullptr && PEM_write_PrivateKey(out, key.pointer, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "cannot write the key");
  std::fclose(out);
}

}  // namespace

std::optional<std::string> ServedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

struct LocalHttpsServer::Impl {
  TemporaryDirectory folder;
  fs::path certificateFile;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::uint64_t releases = 0;
  std::vector<ServedRequest> log;
  std::map<std::string, std::deque<ServerAnswer>> scripts;
  std::map<std::string, ServerAnswer> fixed;

  void serve(const httplib::Request& raw, httplib::Response& response) {
    ServedRequest request;
    request.method = raw.method;
    request.path = raw.path;
    request.body = raw.body;
    for (const auto& [name, value] : raw.headers) request.headers.emplace_back(name, value);

    std::unique_lock lock(mutex);
    ServerAnswer answer = ServerAnswer::with(404);
    if (auto script = scripts.find(request.path); script != scripts.end() && !script->second.empty()) {
      answer = script->second.front();
      script->second.pop_front();
    } else if (auto found = fixed.find(request.path); found != fixed.end()) {
      answer = found->second;
    }
    log.push_back(std::move(request));
    changed.notify_all();
    if (answer.hold) {
      const std::uint64_t ticket = releases;
      changed.wait(lock, [&] { return stopping || releases > ticket; });
    }
    lock.unlock();

    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    response.set_content(answer.body, answer.contentType.c_str());
  }
};

LocalHttpsServer::LocalHttpsServer() : impl_(std::make_unique<Impl>()) {
  impl_->certificateFile = impl_->folder.path() / "certificate.pem";
  const fs::path keyFile = impl_->folder.path() / "key.pem";
  makeCertificate(impl_->certificateFile, keyFile);
  impl_->server = std::make_unique<httplib::SSLServer>(impl_->certificateFile.c_str(), keyFile.c_str());
  require(impl_->server->is_valid(), "the TLS context did not accept the key and certificate");

  auto& server = *impl_->server;
  const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    impl_->serve(request, response);
  };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Delete(".*", handler);
  impl_->port = server.bind_to_any_port("127.0.0.1");
  require(impl_->port > 0, "cannot bind to 127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LocalHttpsServer::~LocalHttpsServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string LocalHttpsServer::baseUrl() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
int LocalHttpsServer::port() const { return impl_->port; }
const std::filesystem::path& LocalHttpsServer::certificateFile() const { return impl_->certificateFile; }

void LocalHttpsServer::answer(const std::string& path, ServerAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->fixed[path] = std::move(answer);
}

void LocalHttpsServer::script(const std::string& path, std::vector<ServerAnswer> answers) {
  std::lock_guard lock(impl_->mutex);
  auto& queue = impl_->scripts[path];
  for (auto& answer : answers) queue.push_back(std::move(answer));
}

void LocalHttpsServer::releaseHeldRequests() {
  {
    std::lock_guard lock(impl_->mutex);
    ++impl_->releases;
  }
  impl_->changed.notify_all();
}

std::vector<ServedRequest> LocalHttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<ServedRequest> LocalHttpsServer::requestsTo(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<ServedRequest> matching;
  for (const auto& request : impl_->log) {
    if (request.path == path) matching.push_back(request);
  }
  return matching;
}

bool LocalHttpsServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->log.size() >= count; });
}

}  // namespace test_support
