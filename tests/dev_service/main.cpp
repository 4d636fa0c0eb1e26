// A Vaultmere service on this computer for trying the program out: the in-memory service
// double on loopback, which forgets everything when it stops. It prints its address, then
// the e-mail verification codes it would have sent, and runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>

#include "doubles/service/service_double.h"

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before any thread starts, so that every thread leaves them to sigwait below.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  vm::test::ServiceDouble service;
  service.on_verification_code([](const std::string& email, const std::string& code) {
    std::printf("verification code for %s: %s\n", email.c_str(), code.c_str());
    std::fflush(stdout);
  });
  service.start();
  std::printf("Vaultmere development service at %s\n", service.base_url().c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  service.stop();
  return 0;
}
