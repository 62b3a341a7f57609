#include "testing/fake_platform/fake_platform.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include <httplib.h>

namespace zepra::test {

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  auto lower = [](std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
  };
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return std::nullopt;
}

struct FakePlatform::State {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  std::function<void(const RecordedRequest&)> observer;
  std::condition_variable released;
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, std::vector<ScriptedResponse>> scripts;
  std::map<std::pair<std::string, std::string>, std::size_t> served;
  struct HandledRoute {
    std::string method;
    std::string pattern;
    std::regex compiled;
    std::shared_ptr<const RouteHandler> handler;
  };
  std::vector<HandledRoute> handlers;
  std::vector<RecordedRequest> records;

  // Blocks until the server stops; returns false so that httplib drops the
  // connection.
  bool wait_for_stop() {
    std::unique_lock lock(mutex);
    released.wait(lock, [this] { return stopping; });
    return false;
  }

  void wait_for(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    released.wait_for(lock, delay, [this] { return stopping; });
  }

  void answer(const httplib::Request& req, httplib::Response& res);
};

namespace {

RecordedRequest record_of(const httplib::Request& req) {
  RecordedRequest record{.method = req.method, .path = req.path, .body = req.body};
  const auto question = req.target.find('?');
  if (question != std::string::npos) record.query = req.target.substr(question + 1);
  for (const auto& [key, value] : req.params) record.params.emplace(key, value);
  for (const auto& [key, value] : req.headers) record.headers.emplace_back(key, value);
  return record;
}

}  // namespace

void FakePlatform::State::answer(const httplib::Request& req, httplib::Response& res) {
  ScriptedResponse scripted;
  bool found = false;
  RecordedRequest record = record_of(req);
  std::shared_ptr<const RouteHandler> handler;
  PathCaptures captures;
  {
    std::lock_guard lock(mutex);
    records.push_back(record);
    if (observer) observer(record);
    const auto key = std::make_pair(req.method, req.path);
    const auto it = scripts.find(key);
    if (it != scripts.end() && !it->second.empty()) {
      std::size_t& index = served[key];
      scripted = it->second[std::min(index, it->second.size() - 1)];
      ++index;
      found = true;
    }
    if (!found || scripted.from_handler) {
      for (const auto& route : handlers) {
        std::smatch match;
        if (route.method == req.method && std::regex_match(req.path, match, route.compiled)) {
          handler = route.handler;
          for (std::size_t i = 1; i < match.size(); ++i) captures.push_back(match[i].str());
          break;
        }
      }
    }
  }
  if (handler) {
    // Outside the lock: a service may take its time, and several may answer at
    // once.
    const ScriptedResponse front = scripted;
    scripted = (*handler)(record, captures);
    // A scripted "the handler's answer" may carry a delay and a fault for it.
    if (found && front.from_handler) {
      if (front.delay.count() > 0) scripted.delay = front.delay;
      if (front.fault != BodyFault::NONE) scripted.fault = front.fault;
    }
    found = true;
  } else if (found && scripted.from_handler) {
    found = false;
  }
  if (!found) {
    res.status = 404;
    res.set_content("no script", "text/plain");
    return;
  }
  if (scripted.delay.count() > 0) wait_for(scripted.delay);
  if (scripted.hang) {
    // Holding the handler keeps every byte of the answer back.
    wait_for_stop();
    res.status = 503;
    return;
  }
  res.status =
      scripted.redirect_to ? (scripted.status / 100 == 3 ? scripted.status : 302) : scripted.status;
  for (const auto& [key, value] : scripted.headers) res.set_header(key, value);
  if (scripted.redirect_to) res.set_header("Location", *scripted.redirect_to);

  const std::uint64_t size =
      scripted.generated_size ? *scripted.generated_size : scripted.body.size();
  const bool generated = scripted.generated_size.has_value();
  if (!generated && scripted.fault == BodyFault::NONE) {
    res.set_content(scripted.body, scripted.content_type);
    return;
  }
  auto body = std::make_shared<std::string>(std::move(scripted.body));
  const BodyFault fault = scripted.fault;
  res.set_content_provider(
      static_cast<std::size_t>(size), scripted.content_type,
      [this, body, size, generated, fault](std::size_t offset, std::size_t length,
                                           httplib::DataSink& sink) {
        const std::uint64_t half = size / 2;
        if (fault == BodyFault::DROP) return false;
        if (fault != BodyFault::NONE && offset >= half) {
          return fault == BodyFault::STALL ? wait_for_stop() : false;
        }
        std::uint64_t end = offset + std::min<std::uint64_t>(length, 64 * 1024);
        if (fault != BodyFault::NONE) end = std::min(end, half);
        if (!generated) return sink.write(body->data() + offset, end - offset);
        // One period of the pattern more than a piece, so that every piece is
        // a plain copy out of it.
        static const std::string pattern = [] {
          std::string out(64 * 1024 + GENERATED_BODY_PERIOD, '\0');
          for (std::size_t i = 0; i < out.size(); ++i) out[i] = generated_body_byte(i);
          return out;
        }();
        return sink.write(pattern.data() + offset % GENERATED_BODY_PERIOD, end - offset);
      });
}

FakePlatform::FakePlatform(ServerCertificate certificate, const TestCertificates& certificates)
    : FakePlatform(certificate == ServerCertificate::TRUSTED     ? certificates.server_cert
                   : certificate == ServerCertificate::UNTRUSTED ? certificates.untrusted_cert
                                                                 : certificates.other_host_cert,
                   certificate == ServerCertificate::TRUSTED     ? certificates.server_key
                   : certificate == ServerCertificate::UNTRUSTED ? certificates.untrusted_key
                                                                 : certificates.other_host_key) {}

FakePlatform::FakePlatform(const std::filesystem::path& cert_file,
                           const std::filesystem::path& key_file, int port)
    : state_(std::make_shared<State>()) {
  state_->server =
      std::make_unique<httplib::SSLServer>(cert_file.string().c_str(), key_file.string().c_str());
  if (!state_->server->is_valid()) {
    throw std::runtime_error("fake platform: cannot load certificate " + cert_file.string());
  }
  state_->server->set_keep_alive_timeout(1);
  // An answer's headers and body go in separate writes: with Nagle's rule
  // the body waited for the client's delayed ACK, 40 ms on every answer.
  state_->server->set_tcp_nodelay(true);
  State* state = state_.get();
  // Catch-all routes (not a pre-routing handler, which runs before the body
  // is read).
  auto handler = [state](const httplib::Request& req, httplib::Response& res) {
    state->answer(req, res);
  };
  auto& server = *state_->server;
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);
  if (port == 0) {
    state_->port = state_->server->bind_to_any_port("127.0.0.1");
  } else {
    state_->port = state_->server->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (state_->port <= 0) throw std::runtime_error("fake platform: cannot bind to 127.0.0.1");
  state_->thread = std::thread([state] { state->server->listen_after_bind(); });
  // A stop() that comes before the server thread has marked itself running is
  // ignored by the server, whose accept loop would then never end; so wait for
  // that mark. Requests sent before the loop runs wait in the listen backlog.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!state_->server->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("fake platform: the server thread did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakePlatform::~FakePlatform() { stop(); }

void FakePlatform::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->released.notify_all();
  state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
}

int FakePlatform::port() const noexcept { return state_->port; }

std::string FakePlatform::origin() const {
  return "https://127.0.0.1:" + std::to_string(state_->port);
}

std::string FakePlatform::localhost_origin() const {
  return "https://localhost:" + std::to_string(state_->port);
}

void FakePlatform::script(const std::string& method, const std::string& path,
                          std::vector<ScriptedResponse> answers) {
  std::lock_guard lock(state_->mutex);
  const auto key = std::make_pair(method, path);
  state_->scripts[key] = std::move(answers);
  state_->served[key] = 0;
}

void FakePlatform::clear_script(const std::string& method, const std::string& path) {
  std::lock_guard lock(state_->mutex);
  const auto key = std::make_pair(method, path);
  state_->scripts.erase(key);
  state_->served.erase(key);
}

void FakePlatform::handle(const std::string& method, const std::string& path_pattern,
                          RouteHandler handler) {
  auto shared = std::make_shared<const RouteHandler>(std::move(handler));
  std::lock_guard lock(state_->mutex);
  for (auto& route : state_->handlers) {
    if (route.method == method && route.pattern == path_pattern) {
      route.handler = std::move(shared);
      return;
    }
  }
  state_->handlers.push_back(
      {method, path_pattern, std::regex(path_pattern, std::regex::ECMAScript), std::move(shared)});
}

void FakePlatform::on_request(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(state_->mutex);
  state_->observer = std::move(observer);
}

std::vector<RecordedRequest> FakePlatform::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::vector<RecordedRequest> FakePlatform::requests_for(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& record : state_->records) {
    if (record.path == path) out.push_back(record);
  }
  return out;
}

void FakePlatform::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace zepra::test
