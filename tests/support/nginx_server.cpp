#include "tests/support/nginx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/processes.h"
#include "tests/support/loopback_port.h"

namespace fs = std::filesystem;

namespace {

fs::path NginxProgram() {
  for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx"})
    if (::access(candidate, X_OK) == 0) return candidate;
  return {};
}

}  // namespace

NginxServer::NginxServer(const fs::path& root, const NginxOptions& options) {
  const fs::path program = NginxProgram();
  if (program.empty()) {
    problem_ = "nginx is not installed (scripts/install-deps installs it)";
    return;
  }
  if (options.certificate.empty() != options.key.empty()) {
    problem_ = "https needs both a certificate and its key";
    return;
  }
  tls_ = !options.certificate.empty();
  std::string tls;
  if (tls_)
    // TLS 1.3 as servers offer it today (nginx before 1.23.4 leaves it out unless asked):
    // its handshake takes one round trip, TLS 1.2's two.
    tls = std::string(" ssl") + (options.http2 ? " http2" : "") + ";\n    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_certificate " +
          fs::absolute(options.certificate).string() + ";\n    ssl_certificate_key " + fs::absolute(options.key).string();
  std::string pattern = (fs::temp_directory_path() / "updater-nginx-XXXXXX").string();
  work_ = ::mkdtemp(pattern.data());
  fs::create_directories(work_ / "temp");
  // A port taken by another program between the probe and nginx's bind: try again.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = test_support::FreePort();
    std::ofstream(work_ / "nginx.conf")
        << (::geteuid() == 0 ? "user root;\n" : "")  // workers must read the test's private folders
        << "daemon off;\nworker_processes 1;\npid " << (work_ / "nginx.pid").string() << ";\n"
        << "error_log " << (work_ / "error.log").string() << ";\n"
        << "events { worker_connections 256; }\n"
        << "http {\n  access_log " << (work_ / "access.log").string() << ";\n"
        << "  client_body_temp_path " << (work_ / "temp").string() << ";\n"
        << "  proxy_temp_path " << (work_ / "temp").string() << ";\n"
        << "  fastcgi_temp_path " << (work_ / "temp").string() << ";\n"
        << "  uwsgi_temp_path " << (work_ / "temp").string() << ";\n"
        << "  scgi_temp_path " << (work_ / "temp").string() << ";\n"
        << "  types { application/octet-stream bin; }\n  default_type application/octet-stream;\n"
        << "  sendfile on;\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << tls << ";\n    root " << fs::absolute(root).string()
        << ";\n" << options.serverConfiguration << "\n  }\n}\n";
    platform::Result<pid_t> pid = platform::StartProcess(
        program, {"-e", (work_ / "error.log").string(), "-c", (work_ / "nginx.conf").string(), "-p", work_.string()});
    if (!pid.ok()) {
      problem_ = pid.error().message();
      return;
    }
    // nginx tells nothing when it is ready: its port accepting is the sign.
    for (int i = 0; i < 500; ++i) {
      if (test_support::Accepts(port_)) {
        pid_ = *pid;
        break;
      }
      int status = 0;
      if (::waitpid(*pid, &status, WNOHANG) == *pid) break;  // it ended: the port was taken
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ < 0) {
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, nullptr, 0);
    }
  }
  if (pid_ < 0 && problem_.empty()) {
    // The folder goes with this object: what nginx said goes into the problem.
    std::ifstream log(work_ / "error.log");
    problem_ = "nginx did not start: " + std::string(std::istreambuf_iterator<char>(log), {});
  }
}

// SIGQUIT is nginx's graceful stop. The folder is removed after the wait, as nginx writes its logs
// there, and with an error code so that the destructor does not throw.
NginxServer::~NginxServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGQUIT);
    (void)platform::WaitForProcess(pid_);
  }
  std::error_code ec;
  if (!work_.empty()) fs::remove_all(work_, ec);
}
