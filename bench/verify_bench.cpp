// Update verification speed over a 100 MB file: the minisign check of a file
// signed with the prehashed "ED" algorithm (BLAKE2b-512 of the file, then
// Ed25519), the SHA256SUMS checksum (SHA-256 of the file), both together,
// and the coreutils sha256sum program on the same file for comparison. Every
// case reads the file from the page cache, as after a fresh download.
//
//   build/bench/verify_bench
//
// The file, its signature, key and sums file are made once in a temporary
// folder (removed at exit); the signing is libsodium's, in minisign's format.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/base/crypto.h"
#include "services/daemon/internal/updatecheck/updatecheck.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace base = qm::base;
namespace updatecheck = qm::updatecheck;

constexpr size_t kFileBytes = 100u << 20;

std::string Base64(const unsigned char* data, size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

void WriteText(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

struct Release {
  fs::path dir, file, sums, sig;
  std::string key;

  Release() {
    base::EnsureSodium();
    char tmpl[] = "/tmp/verify-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    file = dir / "big.bin";
    sums = dir / "SHA256SUMS";
    sig = dir / "big.bin.minisig";
    const std::string data = base::RandomBytes(kFileBytes);
    WriteText(file, data);
    WriteText(sums, base::Sha256Hex(data) + "  big.bin\n");

    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    unsigned char key_id[8];
    randombytes_buf(key_id, sizeof key_id);
    std::string raw_key = "Ed" + std::string(reinterpret_cast<char*>(key_id), 8) +
                          std::string(reinterpret_cast<char*>(pk), sizeof pk);
    key = Base64(reinterpret_cast<const unsigned char*>(raw_key.data()), raw_key.size());

    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, hash, sizeof hash, sk);
    const std::string comment = "bench";
    std::string global_msg(reinterpret_cast<char*>(signature), sizeof signature);
    global_msg += comment;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()),
                         global_msg.size(), sk);
    std::string raw_sig = "ED" + std::string(reinterpret_cast<char*>(key_id), 8) +
                          std::string(reinterpret_cast<char*>(signature), sizeof signature);
    WriteText(sig,
              "untrusted comment: bench\n" +
                  Base64(reinterpret_cast<const unsigned char*>(raw_sig.data()), raw_sig.size()) +
                  "\ntrusted comment: " + comment + "\n" + Base64(global, sizeof global) + "\n");
  }
  ~Release() { fs::remove_all(dir); }
};

Release& TheRelease() {
  static Release release;
  return release;
}

void BM_MinisignBlake2b100MB(benchmark::State& state) {
  Release& r = TheRelease();
  for (auto _ : state) {
    auto ok = updatecheck::VerifyMinisignature(r.file, r.sig, r.key);
    if (!ok) state.SkipWithError(ok.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_ChecksumSha256_100MB(benchmark::State& state) {
  Release& r = TheRelease();
  const auto dl = updatecheck::NewDownloader({});
  for (auto _ : state) {
    auto ok = dl.VerifyChecksum(r.file, "big.bin", r.sums);
    if (!ok) state.SkipWithError(ok.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// What verifying one 100 MB release file costs when both checks cover it.
void BM_Blake2bPlusSha256_100MB(benchmark::State& state) {
  Release& r = TheRelease();
  const auto dl = updatecheck::NewDownloader({});
  for (auto _ : state) {
    auto sig = updatecheck::VerifyMinisignature(r.file, r.sig, r.key);
    auto sum = dl.VerifyChecksum(r.file, "big.bin", r.sums);
    if (!sig || !sum) state.SkipWithError("verification failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// coreutils sha256sum on the same file, started from an argument vector.
void BM_Sha256sumProgram100MB(benchmark::State& state) {
  Release& r = TheRelease();
  const std::string path = r.file.string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    char* argv[] = {const_cast<char*>("sha256sum"), const_cast<char*>(path.c_str()), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start sha256sum");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("sha256sum failed");
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

BENCHMARK(BM_MinisignBlake2b100MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChecksumSha256_100MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Blake2bPlusSha256_100MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256sumProgram100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
