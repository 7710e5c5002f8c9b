// Helpers for the plugin tests: minisign key pairs and signatures made by the real minisign tool,
// and a small HTTP server on the loopback address.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace velmora::testing {

std::string read_text(const std::filesystem::path& p);
void write_text(const std::filesystem::path& p, const std::string& text);
std::string to_base64(const std::string& bytes);

// A key pair made with `minisign -G` (no password) inside `dir`.
struct KeyPair {
  std::filesystem::path pub;
  std::filesystem::path secret;
  std::string pub_file_text;
  std::string config() const { return to_base64(pub_file_text); }  // the compiled-in form
};
KeyPair make_key_pair(const std::filesystem::path& dir, const std::string& name);

// The .minisig text for `file`; `legacy` makes the "Ed" form instead of the prehashed "ED".
std::string sign_file(const KeyPair& key, const std::filesystem::path& file,
                      const std::string& trusted_comment, bool legacy = false);

// Serves fixed bodies by path on 127.0.0.1 until destroyed; other paths answer 404.
class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void serve(const std::string& path, std::string body);
  // Serves `body` at 4 bytes a second, as a stalled or hostile server would; it stops when the
  // client goes away or the server is destroyed.
  void drip(const std::string& path, std::string body);
  // Answers `path` with "302 Found" and `location` as the Location header.
  void redirect(const std::string& path, std::string location);
  std::string url(const std::string& path) const;
  int request_count(const std::string& path) const;

 private:
  void loop();
  void answer(int fd);

  int m_listen = -1;
  int m_port = 0;
  int m_wake[2] = {-1, -1};
  mutable std::mutex m_mutex;
  std::map<std::string, std::string> m_bodies;
  std::map<std::string, bool> m_dripping;
  std::map<std::string, std::string> m_redirects;
  std::map<std::string, int> m_counts;
  std::thread m_thread;
};

}  // namespace velmora::testing
