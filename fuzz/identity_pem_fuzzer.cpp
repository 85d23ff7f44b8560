// The stored voice identity's certificate file, as any bytes: the reader
// answers a fingerprint (40 lowercase hex digits, only where a certificate
// section begins) or an error text, and neither noise before the first
// section nor anything after a read certificate changes the fingerprint.

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "voice/identity/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string pem(fuzz::text(data, size));
  const auto read = voice::certificate_fingerprint(pem);
  if (!read.ok()) {
    fuzz::require(!read.error().empty(), "a refusal without a text");
    return 0;
  }
  const std::string& fingerprint = read.value();
  fuzz::require(fingerprint.size() == 40, "a fingerprint of another length");
  for (const char c : fingerprint) {
    fuzz::require((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), "a fingerprint that is not lowercase hex");
  }
  // The PEM reader takes a section's name up to a NUL byte, so the name may
  // go on in the file.
  fuzz::require(pem.find("-----BEGIN CERTIFICATE") != std::string::npos, "a fingerprint without a certificate");
  for (const std::string& variant : {"noise before it\n" + pem, pem + "\n-----BEGIN CERTIFICATE-----\nbroken"}) {
    const auto again = voice::certificate_fingerprint(variant);
    fuzz::require(again.ok() && again.value() == fingerprint, "text around the certificate changed its fingerprint");
  }
  return 0;
}
