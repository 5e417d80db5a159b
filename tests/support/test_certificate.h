// A self-signed certificate for the IP address 127.0.0.1 and its key, made with openssl
// at run time in a folder the caller owns: what a test's https server presents and what
// its client is told to trust.
#pragma once

#include <filesystem>
#include <string>

struct TestCertificate {
  std::filesystem::path certificate;  // PEM
  std::filesystem::path key;
  std::string problem;  // empty when both were made
};

TestCertificate MakeTestCertificate(const std::filesystem::path& folder, const std::string& name = "server");
