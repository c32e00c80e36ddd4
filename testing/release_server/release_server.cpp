/*
 * Makes a throwaway CA and a server certificate with the openssl program, then runs a Python
 * script as the HTTPS server and learns its port from the first line of its standard output. The
 * handle keeps the write end of the pipe that is the child's standard input. Closing that end
 * tells the child to stop, so the destructor does it before it waits.
 */
#include "release_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace kest::release_server {

namespace fs = std::filesystem;

Result<ReleaseServer> ReleaseServer::start(const fs::path& work, const fs::path& served) {
  const std::string make =
      "cd '" + work.string() +
      "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
      " -subj /CN=release-test-ca -days 1"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr"
      " -subj /CN=127.0.0.1"
      " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile san.ext"
      " -out server.pem >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) return fail("openssl could not make the test CA");
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return fail_errno("pipe");
  files::Fd in_read(in[0]), out_write(out[1]), out_read(out[0]);
  ReleaseServer server;
  server.input_.reset(in[1]);
  process::Command command{.program = "python3",
                           .args = {std::string(KEST_RELEASE_SERVER_SCRIPT), "--root", served.string(), "--cert",
                                    (work / "server.pem").string(), "--key", (work / "server.key").string()}};
  command.env = {{"PATH", "/usr/bin:/bin"}};
  command.fds = {{0, in_read.get()}, {1, out_write.get()}, {2, 2}};
  server.child_.emplace(TRY(process::spawn(command)));
  // Drops the parent's copy of the write end, so a child that dies before printing its port gives
  // end of file at once instead of using up the poll limit.
  out_write.reset();
  std::string port;
  // The ten-second limit below holds for each byte, not for the whole line.
  pollfd p{out_read.get(), POLLIN, 0};
  char c;
  while (::poll(&p, 1, 10000) > 0 && ::read(out_read.get(), &c, 1) == 1 && c != '\n') port.push_back(c);
  if (port.empty()) return fail("the release server did not start");
  server.origin_ = "https://127.0.0.1:" + port;
  server.ca_file_ = work / "ca.pem";
  return server;
}

ReleaseServer::~ReleaseServer() {
  input_.reset();
  if (child_) (void)child_->wait_for(std::chrono::seconds(5));
}

}  // namespace kest::release_server
