/*
 * Puts the test CA into the CurrentUser ROOT store while at least one test program counts itself
 * as a user. The constructor decodes the PEM file, opens the named mutex and semaphore, then
 * raises the count and adds the certificate under the mutex. The destructor lowers the count under
 * the same mutex and removes the certificate when no user is left. Failures in the constructor end
 * up in error_ as text.
 */
#include <windows.h>
#include <wincrypt.h>

#include <fstream>
#include <sstream>

#include "fspath.h"
#include "paths.h"
#include "test_ca_store.h"

namespace tarvik::test {
namespace {

std::vector<unsigned char> derOfPem(const std::string& pem) {
  DWORD size = 0;
  // The first call, without a buffer, only asks for the size; the second one decodes. An empty
  // result means that one of them failed.
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                            nullptr, nullptr)) {
    return {};
  }
  std::vector<unsigned char> der(size);
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                            nullptr, nullptr)) {
    return {};
  }
  der.resize(size);
  return der;
}

HCERTSTORE openRoot() { return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT"); }

// Closing writes the store back to the registry; Wine keeps additions in
// memory until then, where the chain engine's own copy of the store would
// not see them.
void closeRoot(HCERTSTORE store) {
  CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  CertCloseStore(store, 0);
}

std::string addCa(const std::vector<unsigned char>& der) {
  PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (!cert) return "the test CA is not a certificate: " + std::to_string(GetLastError());
  std::string failure;
  if (HCERTSTORE store = openRoot()) {
    // A certificate that another program has already added is kept and counts as success.
    if (!CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_USE_EXISTING, nullptr)) {
      failure = "cannot add the test CA to CurrentUser ROOT: " + std::to_string(GetLastError());
    }
    closeRoot(store);
  } else {
    failure = "CertOpenStore(CurrentUser ROOT) failed: " + std::to_string(GetLastError());
  }
  CertFreeCertificateContext(cert);
  return failure;
}

void removeCa(const std::vector<unsigned char>& der) {
  PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  HCERTSTORE store = openRoot();
  // Either handle may be null here; a failure is passed over, as the destructor that calls this
  // has nobody to report it to.
  if (cert && store) {
    if (PCCERT_CONTEXT found =
            CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr)) {
      CertDeleteCertificateFromStore(found);  // frees `found` as well
    }
  }
  if (store) closeRoot(store);
  if (cert) CertFreeCertificateContext(cert);
}

}  // namespace

TestCaTrust::TestCaTrust(const std::filesystem::path& caFile) {
  std::ifstream in(caFile, std::ios::binary);
  std::stringstream pem;
  pem << in.rdbuf();
  der_ = derOfPem(pem.str());
  if (der_.empty()) {
    error_ = "cannot read the test CA " + utf8Path(caFile);
    return;
  }
  lock_ = CreateMutexW(nullptr, FALSE, L"Local\\tarvik-test-ca-lock");
  // The initial count of 0 applies only to the program that creates the semaphore; later ones open
  // the existing object with its current count.
  users_ = CreateSemaphoreW(nullptr, 0, 1 << 20, L"Local\\tarvik-test-ca-users");
  if (!lock_ || !users_) {
    error_ = "cannot create the named lock: " + std::to_string(GetLastError());
    return;
  }
  WaitForSingleObject(lock_, INFINITE);
  ReleaseSemaphore(users_, 1, nullptr);
  // Set even if addCa then fails, because the count has been raised and the destructor must lower
  // it again.
  counted_ = true;
  error_ = addCa(der_);
  ReleaseMutex(lock_);
}

TestCaTrust::~TestCaTrust() {
  if (counted_) {
    WaitForSingleObject(lock_, INFINITE);
    WaitForSingleObject(users_, 0);  // this program is done
    // Reading a semaphore's count means raising it and lowering it again.
    LONG others = 0;
    ReleaseSemaphore(users_, 1, &others);
    WaitForSingleObject(users_, 0);
    // With two programs the count is 2. The first to leave lowers it to 1, reads 1 and keeps the
    // CA; the second reads 0 and removes it.
    if (others == 0) removeCa(der_);
    ReleaseMutex(lock_);
  }
  if (users_) CloseHandle(users_);
  if (lock_) CloseHandle(lock_);
}

}  // namespace tarvik::test
