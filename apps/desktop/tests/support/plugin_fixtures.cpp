/*
 * Support code for plugin tests: reading and writing files, base64 encoding, minisign keys and
 * signatures made by running the minisign command, and a loopback HTTP server. The server listens
 * on a port chosen by the system on 127.0.0.1. One thread accepts connections and answers them one
 * at a time. Under a mutex, tests register a body, a redirect or a slowly dripped body for each
 * path, and read how often each path was asked for. A byte written to a pipe wakes the thread to
 * stop, and that also cuts a drip short.
 */
#include "support/plugin_fixtures.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velmora::testing {
namespace {

void run(const std::string& command) {
  // std::system goes through the shell. Any nonzero status throws, including the one returned when
  // minisign cannot be run.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

std::string quote(const std::filesystem::path& p) {
  // Single quotes keep a path that contains spaces as one shell word.
  return "'" + p.string() + "'";
}

}  // namespace

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Standard padded base64: each 3 bytes become 4 characters. One leftover byte becomes 2 characters
// plus "==", and two leftover bytes become 3 characters plus "=".
std::string to_base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // The loop takes only whole triples, so the tail branches below see 0, 1 or 2 remaining bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(n >> s) & 63]);
  }
  if (i + 1 == bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

KeyPair make_key_pair(const std::filesystem::path& dir, const std::string& name) {
  KeyPair key{dir / (name + ".pub"), dir / (name + ".key"), {}};
  run("minisign -G -W -f -p " + quote(key.pub) + " -s " + quote(key.secret) + " >/dev/null");
  // The text of the public key file is kept for tests that need the key's contents, not only its
  // path.
  key.pub_file_text = read_text(key.pub);
  return key;
}

std::string sign_file(const KeyPair& key, const std::filesystem::path& file,
                      const std::string& trusted_comment, bool legacy) {
  auto sig = file.string() + ".minisig";
  // `legacy` adds minisign's -l option. The signature is written beside the signed file with a
  // .minisig suffix, and its text is returned.
  run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quote(key.secret) + " -m " +
      quote(file) + " -x " + quote(sig) + " -t " + quote(trusted_comment) + " >/dev/null");
  return read_text(sig);
}

HttpServer::HttpServer() {
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address has port 0, so bind takes any free port, and getsockname then reads back
  // which one it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(m_listen, 16) != 0 ||
      ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(m_wake, O_CLOEXEC) != 0)
    throw std::runtime_error("test server could not start");
  m_port = ntohs(addr.sin_port);
  m_thread = std::thread([this] { loop(); });
}

HttpServer::~HttpServer() {
  // The wake byte makes the loop's poll return. The thread is joined before the descriptors close,
  // so it never polls a closed one.
  char stop = 1;
  (void)!::write(m_wake[1], &stop, 1);
  m_thread.join();
  ::close(m_listen);
  ::close(m_wake[0]);
  ::close(m_wake[1]);
}

void HttpServer::serve(const std::string& path, std::string body) {
  std::lock_guard lock(m_mutex);
  m_bodies[path] = std::move(body);
}

void HttpServer::redirect(const std::string& path, std::string location) {
  std::lock_guard lock(m_mutex);
  m_redirects[path] = std::move(location);
}

void HttpServer::drip(const std::string& path, std::string body) {
  std::lock_guard lock(m_mutex);
  m_bodies[path] = std::move(body);
  m_dripping[path] = true;
}

std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

int HttpServer::request_count(const std::string& path) const {
  std::lock_guard lock(m_mutex);
  auto it = m_counts.find(path);
  return it == m_counts.end() ? 0 : it->second;
}

void HttpServer::loop() {
  while (true) {
    pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (::poll(fds, 2, 10'000) < 0) continue;
    // The wake pipe is checked before accept, so a stop wins even when a connection is waiting.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Answering on this thread means a dripping response holds back every later request until it
    // ends.
    answer(fd);
    ::close(fd);
  }
}

void HttpServer::answer(int fd) {
  std::string request;
  char buf[4096];
  // Only the request head is read, up to 64 KiB. Five seconds of silence or a closed peer drops
  // the connection without a reply.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5'000) <= 0) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
  }
  auto first_space = request.find(' ');
  auto second_space = request.find(' ', first_space + 1);
  // The path is the text between the first two spaces: "GET /a HTTP/1.1" gives "/a". Any query
  // string stays part of the path.
  std::string path = request.substr(first_space + 1, second_space - first_space - 1);
  std::string status = "200 OK", body, extra;
  bool dripping = false;
  {
    std::lock_guard lock(m_mutex);
    // Every request is counted, including those that get 404 or a redirect.
    ++m_counts[path];
    auto it = m_bodies.find(path);
    auto moved = m_redirects.find(path);
    // A redirect takes precedence over a body registered for the same path.
    if (moved != m_redirects.end()) {
      status = "302 Found";
      extra = "Location: " + moved->second + "\r\n";
    } else if (it == m_bodies.end()) {
      status = "404 Not Found";
    } else {
      body = it->second;
    }
    dripping = m_dripping.count(path) > 0;
  }
  std::string head = "HTTP/1.1 " + status + "\r\n" + extra +
                     "Content-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n";
  std::string response = head + body;
  std::string_view rest = response;
  const std::size_t piece = dripping ? 4 : rest.size();
  bool first = true;
  while (!rest.empty()) {
    // After the head, one piece a second; the server's end stops the drip at once.
    if (dripping && !first) {
      pollfd wake{m_wake[0], POLLIN, 0};
      // Nonzero means the wake pipe is readable or poll failed, so the drip stops. The wake byte
      // is not consumed, so the loop sees it too.
      if (::poll(&wake, 1, 1'000) != 0) return;
    }
    // The first send carries the head and up to 4 body bytes, then 4 bytes follow each second. A
    // 10-byte body goes out as head+4, 4 and 2 over about two seconds.
    std::size_t size = first && dripping ? head.size() + std::min(piece, body.size()) : piece;
    first = false;
    // MSG_NOSIGNAL keeps a closed client from raising SIGPIPE. A short send leaves the remaining
    // bytes for the next round.
    ssize_t n = ::send(fd, rest.data(), std::min(size, rest.size()), MSG_NOSIGNAL);
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace velmora::testing
