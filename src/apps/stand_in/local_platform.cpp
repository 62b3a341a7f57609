// Local stand-in for the platform's download origin: an HTTPS server on
// 127.0.0.1 that serves the updater package at
// "/tools/UploadTool/ZEPRAUpdater.zip", with switches for status sequences
// and faults, so that the bootstrap command can be run and tested end to end.
//
//   zepra_local_platform --cert FILE --key FILE [--port N] [--port-file FILE]
//                        [--package FILE] [--statuses 503,503,200]
//                        [--body FILE] [--fault truncate] [--request-log FILE]
//
//   --statuses     the answers to successive package requests; the last one
//                  repeats. 2xx answers carry the package (or --body).
//   --body         serve this file instead of the package on 2xx answers.
//   --fault        truncate: announce the whole body, send half, drop the
//                  connection.
//   --request-log  append "<METHOD> <path>" for every request.
//   --port-file    write the bound port there once the server listens.
//
// It stops on SIGINT or SIGTERM.
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <signal.h>

namespace {

struct Settings {
  std::string cert, key, package, body, fault, request_log, port_file;
  int port = 0;
  std::vector<int> statuses = {200};
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<int> parse_statuses(const std::string& text) {
  std::vector<int> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    out.push_back(std::stoi(text.substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (out.empty()) throw std::runtime_error("empty --statuses");
  return out;
}

Settings parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) throw std::runtime_error(name + " needs a value");
    const std::string value = argv[++i];
    if (name == "--cert")
      s.cert = value;
    else if (name == "--key")
      s.key = value;
    else if (name == "--port")
      s.port = std::stoi(value);
    else if (name == "--port-file")
      s.port_file = value;
    else if (name == "--package")
      s.package = value;
    else if (name == "--statuses")
      s.statuses = parse_statuses(value);
    else if (name == "--body")
      s.body = value;
    else if (name == "--fault")
      s.fault = value;
    else if (name == "--request-log")
      s.request_log = value;
    else
      throw std::runtime_error("unknown option " + name);
  }
  if (s.cert.empty() || s.key.empty()) throw std::runtime_error("--cert and --key are required");
  if (!s.fault.empty() && s.fault != "truncate") throw std::runtime_error("unknown --fault");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  std::string payload;
  try {
    settings = parse(argc, argv);
    if (!settings.body.empty())
      payload = read_file(settings.body);
    else if (!settings.package.empty())
      payload = read_file(settings.package);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zepra_local_platform: %s\n", error.what());
    return 2;
  }

  // Signals are taken by sigwait below, not by handlers.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  httplib::SSLServer server(settings.cert.c_str(), settings.key.c_str());
  if (!server.is_valid()) {
    std::fprintf(stderr, "zepra_local_platform: cannot use the certificate or key\n");
    return 2;
  }
  std::mutex mutex;
  std::size_t answered = 0;
  server.set_logger([&](const httplib::Request& request, const httplib::Response&) {
    if (settings.request_log.empty()) return;
    std::lock_guard lock(mutex);
    std::ofstream(settings.request_log, std::ios::app)
        << request.method << ' ' << request.path << '\n';
  });
  server.Get("/tools/UploadTool/ZEPRAUpdater.zip", [&](const httplib::Request&,
                                                       httplib::Response& response) {
    int status;
    {
      std::lock_guard lock(mutex);
      status = settings.statuses[std::min(answered, settings.statuses.size() - 1)];
      ++answered;
    }
    response.status = status;
    if (status < 200 || status > 299) {
      response.set_content("stand-in answer " + std::to_string(status), "text/plain");
      return;
    }
    if (payload.empty()) {
      response.status = 404;
      response.set_content("no package configured", "text/plain");
      return;
    }
    if (settings.fault == "truncate") {
      response.set_content_provider(payload.size(), "application/zip",
                                    [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      if (offset >= payload.size() / 2) return false;
                                      sink.write(payload.data(), payload.size() / 2);
                                      return true;
                                    });
      return;
    }
    response.set_content(payload, "application/zip");
  });

  const int port = settings.port
                       ? (server.bind_to_port("127.0.0.1", settings.port) ? settings.port : -1)
                       : server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "zepra_local_platform: cannot listen on 127.0.0.1\n");
    return 1;
  }
  // Bound already: connections wait in the backlog until the listener accepts
  // them, so the port can be announced at once.
  std::thread listener([&] { server.listen_after_bind(); });
  if (!settings.port_file.empty()) {
    const std::string temporary = settings.port_file + ".tmp";
    std::ofstream(temporary) << port << '\n';
    std::rename(temporary.c_str(), settings.port_file.c_str());
  }
  std::printf("zepra_local_platform: listening on https://127.0.0.1:%d\n", port);
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  server.stop();
  listener.join();
  return 0;
}
