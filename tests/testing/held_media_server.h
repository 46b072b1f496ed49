// A python3 HTTP (or, with a certificate, HTTPS) server on 127.0.0.1 that
// serves one media file with its Content-Length, sends the first `hold`
// bytes, then holds the rest back until a "go" file exists (at most 20 s).
// It writes its port to a file, "held" to its notes file when it starts to
// hold and "sent" once the whole file is out. The process ends by itself
// after 90 s at the latest and is stopped by its own id when the object goes.
#pragma once
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace qorhs::testing {

class HeldMediaServer {
 public:
  // dir: a folder of the test's own; cert and key: PEM files for HTTPS.
  HeldMediaServer(const std::string& dir, const std::string& media, size_t hold, const std::string& cert = "",
                  const std::string& key = "")
      : dir_(dir) {
    std::ofstream(dir_ + "/held_server.py") << kScript;
    std::filesystem::remove(PortFile());
    std::filesystem::remove(GoFile());
    std::filesystem::remove(NotesFile());
    const std::string cmd = "exec timeout 90 /usr/bin/python3 " + dir_ + "/held_server.py " + media + " " +
                            PortFile() + " " + std::to_string(hold) + " " + GoFile() + " " + NotesFile() +
                            (cert.empty() ? "" : " " + cert + " " + key);
    pid_ = fork();
    if (pid_ == 0) {
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::ifstream in(PortFile());
      if (!(in >> port_)) port_ = 0;
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~HeldMediaServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  HeldMediaServer(const HeldMediaServer&) = delete;
  HeldMediaServer& operator=(const HeldMediaServer&) = delete;

  int port() const { return port_; }
  void Go() const { std::ofstream(GoFile()) << "go\n"; }
  // The notes so far: "held\n", then "sent\n".
  std::string Notes() const {
    std::ifstream in(NotesFile());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string PortFile() const { return dir_ + "/held_server.port"; }
  std::string GoFile() const { return dir_ + "/held_server.go"; }
  std::string NotesFile() const { return dir_ + "/held_server.notes"; }

  static constexpr const char* kScript = R"PY(
import http.server, os, socketserver, ssl, sys, time
path, port_file, hold, go, notes = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
data = open(path, 'rb').read()

def note(text):
    with open(notes, 'a') as f:
        f.write(text + '\n')

class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header('Content-Type', 'application/octet-stream')
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data[:hold])
        self.wfile.flush()
        note('held')
        end = time.time() + 20
        while not os.path.exists(go) and time.time() < end:
            time.sleep(0.05)
        self.wfile.write(data[hold:])
        self.wfile.flush()
        note('sent')
    def log_message(self, *args):
        pass

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

server = Server(('127.0.0.1', 0), Handler)
if len(sys.argv) > 7:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[6], sys.argv[7])
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + '.tmp', 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + '.tmp', port_file)
server.timeout = 0.5
end = time.time() + 80
while time.time() < end:
    server.handle_request()
)PY";

  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace qorhs::testing
