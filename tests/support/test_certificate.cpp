/*
 * Runs openssl as a child process and hands back both file paths either way, so a caller has to
 * look at problem before using them; a failed run leaves openssl's own output there.
 */
#include "tests/support/test_certificate.h"

#include "tests/support/run_program.h"

TestCertificate MakeTestCertificate(const std::filesystem::path& folder, const std::string& name) {
  TestCertificate made{folder / (name + ".pem"), folder / (name + ".key"), ""};
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const ProgramRun run = RunProgram(
      "/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                           "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", made.key.string(), "-out",
                           made.certificate.string()});
  if (run.status != 0) made.problem = "openssl (scripts/install-deps installs it): " + run.output;
  return made;
}
