// Under Wine, WinHTTP trusts the roots of the Windows certificate stores, so
// for the length of a test run the test CA goes into the CurrentUser "ROOT"
// store of the (throwaway) Wine prefix, and out again at the end.
//
// Test programs run side by side in one prefix, so the CA leaves the store
// only with the last of them: a named semaphore counts the programs that use
// it, and a named mutex makes counting, adding and removing one step.

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "locations.h"
#include "test_server.h"
#include "platform.h"

namespace tarvik::test {
namespace {

std::vector<BYTE> derOfPem(const std::string& pem) {
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                            &size, nullptr, nullptr)) {
    return {};
  }
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                            &size, nullptr, nullptr)) {
    return {};
  }
  der.resize(size);
  return der;
}

HCERTSTORE openRoot() {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
}

// Closing writes the store back to the registry; Wine keeps additions in
// memory until then, where the chain engine's own copy of the store would
// not see them.
void closeRoot(HCERTSTORE store) {
  CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  CertCloseStore(store, 0);
}

class TrustTestCa : public testing::Environment {
 public:
  void SetUp() override {
    // Programs that do not use the server have no CA to trust.
    if (!envVar("TARVIK_TEST_SERVER")) return;
    const auto& caFile = testServer().caFile;
    std::ifstream in(caFile, std::ios::binary);
    std::stringstream pem;
    pem << in.rdbuf();
    der_ = derOfPem(pem.str());
    ASSERT_FALSE(der_.empty()) << "cannot read the test CA " << utf8Path(caFile);

    lock_ = CreateMutexW(nullptr, FALSE, L"Local\\tarvik-test-ca-lock");
    users_ = CreateSemaphoreW(nullptr, 0, 1 << 20, L"Local\\tarvik-test-ca-users");
    ASSERT_TRUE(lock_ && users_) << "cannot create the named lock: " << GetLastError();
    WaitForSingleObject(lock_, INFINITE);
    ReleaseSemaphore(users_, 1, nullptr);
    counted_ = true;
    std::string failure = addCa();
    ReleaseMutex(lock_);
    ASSERT_TRUE(failure.empty()) << failure;
  }

  void TearDown() override {
    if (!counted_) return;
    counted_ = false;
    WaitForSingleObject(lock_, INFINITE);
    WaitForSingleObject(users_, 0);  // this program is done
    // Reading a semaphore's count means raising it and lowering it again.
    LONG others = 0;
    ReleaseSemaphore(users_, 1, &others);
    WaitForSingleObject(users_, 0);
    if (others == 0) removeCa();
    ReleaseMutex(lock_);
  }

 private:
  std::string addCa() {
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der_.data(), static_cast<DWORD>(der_.size()));
    if (!cert) return "the test CA is not a certificate: " + std::to_string(GetLastError());
    std::string failure;
    if (HCERTSTORE store = openRoot()) {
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

  void removeCa() {
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der_.data(), static_cast<DWORD>(der_.size()));
    HCERTSTORE store = openRoot();
    if (cert && store) {
      if (PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr)) {
        CertDeleteCertificateFromStore(found);  // frees `found` as well
      }
    }
    if (store) closeRoot(store);
    if (cert) CertFreeCertificateContext(cert);
  }

  std::vector<BYTE> der_;
  HANDLE lock_ = nullptr;   // kept open for the life of the program
  HANDLE users_ = nullptr;
  bool counted_ = false;
};

}  // namespace

void trustTestCaForThisRun() { testing::AddGlobalTestEnvironment(new TrustTestCa); }

}  // namespace tarvik::test
