// A process of its own that provisions the terminal core into a data folder from a given feed,
// for tests with several processes on one folder and tests that kill a provisioning midway.
//
//   provision_helper DATA_DIR FEED_URL PUBLIC_KEY PIN [stall-before-install|stall-after-install]
//
// Prints "stalled" when it reaches the named point (and waits there until killed), then
// "ok PATH" or "error TEXT"; exits 0 on success.
//
//   provision_helper ensure DATA_DIR HOME
//
// Ensures the private core session with the binary already in DATA_DIR (so a test can kill an
// application in the middle of starting its daemon); prints the outcome.

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <string>
#include <string_view>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/platform/code_signature.hpp"
#include "taluvo/silo_lifecycle/terminal_delegation.hpp"

namespace {

using namespace taluvo;

[[noreturn]] void stall() {
  std::fputs("stalled\n", stdout);
  std::fflush(stdout);
  for (;;) ::pause();
}

// Waits before the downloaded file's signature is checked, i.e. before it is installed.
class StallingSignature final : public platform::CodeSignature {
 public:
  platform::CodeSignatureRun read_entitlements(const std::filesystem::path& p) override {
    return inner_.read_entitlements(p);
  }
  platform::CodeSignatureRun check_requirement(const std::filesystem::path& p,
                                               std::string_view requirement) override {
    if (p.parent_path().filename() == "downloads") stall();
    return inner_.check_requirement(p, requirement);
  }

 private:
  platform::PinnedDigestCodeSignature inner_;
};

}  // namespace

int ensure(const std::filesystem::path& data_dir, const std::filesystem::path& home) {
  auto env = kc_client::SocketEnv::taluvo_private(data_dir, home);
  auto ensurer = std::make_shared<silo_lifecycle::TaluvoCoreEnsurer>(
      data_dir, "taluvo-app", env, std::nullopt, static_cast<std::uint32_t>(::getpid()));
  ensurer->with_quit_gate(std::make_shared<silo_lifecycle::CoreQuitGate>())
      .with_binary_check([](const std::filesystem::path& d) {
        return std::filesystem::exists(d / silo_lifecycle::kCoreBinary);
      })
      .with_install(silo_lifecycle::Install(
          [](std::filesystem::path d)
              -> silo_lifecycle::Task<std::expected<std::filesystem::path, std::string>> {
            co_return d / silo_lifecycle::kCoreBinary;
          }));
  base::Runtime rt(1);
  rt.start();
  auto run = ensurer->ensure_core();
  auto outcome = boost::asio::co_spawn(rt.context(), std::move(run), boost::asio::use_future).get();
  std::printf("%s\n", kc_client::debug_string(outcome).c_str());
  return outcome.kind == kc_client::EnsureCoreOutcome::Kind::Ready ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "ensure") return ensure(argv[2], argv[3]);
  if (argc < 5) {
    std::fputs("usage: provision_helper DATA_DIR FEED_URL PUBLIC_KEY PIN [STALL]\n", stderr);
    return 2;
  }
  const std::string_view stall_at = argc > 5 ? argv[5] : "";
  silo_lifecycle::ReleaseSource source{argv[2], argv[3], argv[4],
                                       platform::default_code_signature()};
  if (stall_at == "stall-before-install") source.signatures = std::make_shared<StallingSignature>();
  auto seams = silo_lifecycle::ProvisionSeams::from_release(source);
  if (stall_at == "stall-after-install") {
    seams.file_sha256 =
        [](const std::filesystem::path&) -> std::expected<std::string, std::string> { stall(); };
  }

  base::Runtime rt(1);
  rt.start();
  std::filesystem::path data_dir = argv[1];
  auto run = silo_lifecycle::provision(data_dir, std::move(seams));
  auto result = boost::asio::co_spawn(rt.context(), std::move(run), boost::asio::use_future).get();
  if (result) {
    std::printf("ok %s\n", result->c_str());
    return 0;
  }
  std::printf("error %s\n", result.error().c_str());
  return 1;
}
