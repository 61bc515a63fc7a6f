// A process of its own that provisions the terminal core into a data folder from a given feed,
// for tests with several processes on one folder and tests that kill a provisioning midway.
//
//   provision_helper DATA_DIR FEED_URL PUBLIC_KEY PIN [stall-before-install|stall-after-install]
//
// Prints "stalled" when it reaches the named point (and waits there until killed), then
// "ok PATH" or "error TEXT"; exits 0 on success.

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

int main(int argc, char** argv) {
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
