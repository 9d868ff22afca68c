// The driver of bench/crl_refresh_memory.sh: one revocation-list refresh of a
// context whose LOCAL names `points` distribution points on the loopback,
// every one of which answers 200 with a body that never ends. Prints the
// refresh's result, its time and the process's peak resident memory.
//
//   crl_refresh_driver <points> <work folder>
//
// The work folder must exist; the driver makes LOCAL (one certificate that
// names every point, made with the openssl tool) in it. The library writes
// what it fetches where $TMPDIR says.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "common/qelm_api.h"

namespace {

// Reads the request's head, answers with a header and then bytes until the
// client goes away.
void ServeEndless(int fd) {
  char request[4096];
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < sizeof request) {
    const ssize_t n = recv(fd, request, sizeof request, 0);
    if (n <= 0) break;
    head.append(request, static_cast<size_t>(n));
  }
  const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: application/pkix-crl\r\nConnection: close\r\n\r\n";
  if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size())) {
    static const std::string endless(1 << 16, 'A');
    while (send(fd, endless.data(), endless.size(), MSG_NOSIGNAL) > 0) {
    }
  }
  close(fd);
}

void AcceptForever(int listener) {
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::thread(ServeEndless, fd).detach();
  }
}

long PeakMib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <points> <work folder>\n", argv[0]);
    return 2;
  }
  const int points = std::atoi(argv[1]);
  const std::filesystem::path work = argv[2];

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    return 1;
  }
  std::thread(AcceptForever, listener).detach();

  std::string cdp = "crlDistributionPoints=";
  for (int i = 0; i < points; ++i) {
    cdp += (i > 0 ? "," : "") + std::string("URI:http://127.0.0.1:") + std::to_string(ntohs(address.sin_port)) +
           "/p" + std::to_string(i) + ".crl";
  }
  const std::filesystem::path local = work / "local";
  std::filesystem::create_directories(local);
  const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" +
                           (work / "key.pem").string() + "' -out '" + (local / "points.pem").string() +
                           "' -subj /CN=points -days 30 -addext '" + cdp + "' 2> /dev/null";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "openssl req failed\n");
    return 1;
  }

  const std::string localText = local.string();
  InitParams params{};
  params.size = sizeof params;
  params.pse = "";
  params.local = localText.c_str();
  LibraryContext context = nullptr;
  if (const uint32_t code = ORLAX_InitializeEx(1, &params, &context); code != 0) {
    std::fprintf(stderr, "ORLAX_InitializeEx: 0x%X\n", code);
    return 1;
  }
  const long before = PeakMib();
  char text[4096] = "";
  DataBlob message{sizeof text, reinterpret_cast<uint8_t*>(text)};
  const auto start = std::chrono::steady_clock::now();
  const uint32_t code = ORLAX_ControlEx(context, 0, ORLAX_CONTROL_LOAD_CRL, nullptr, &message, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d points: result 0x%X, %.1f s, peak RSS %ld MiB (before the refresh %ld MiB)\n", points, code,
              seconds, PeakMib(), before);
  ORLAX_Uninitialize(context);
  return 0;
}
