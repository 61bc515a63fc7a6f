#pragma once

// The binding's Pub/Sub subscription read as a gRPC streaming pull: one message at a time, each
// with a handle that acknowledges it or gives it back. A message left unsettled is delivered
// again by Pub/Sub.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "taluvo/base/async_runtime.hpp"
#include "taluvo/base/time.hpp"
#include "taluvo/net/remote_client.hpp"
#include "taluvo/platform/secret_store.hpp"

namespace taluvo::channel_google_chat {

// Settles one pulled message, at most once. A handle dropped without a call gives its message
// back, as nack() does, so that a turn that failed on the way is delivered again.
class Acknowledger {
 public:
  virtual ~Acknowledger() = default;
  virtual void ack() && = 0;
  virtual void nack() && = 0;
};

struct PulledMessage {
  std::string message_id;
  std::string data;
  std::unique_ptr<Acknowledger> ack;
};

// A message, the end of the stream (none), or an error text.
using PullResult = std::expected<std::optional<PulledMessage>, std::string>;

class PullSource {
 public:
  virtual ~PullSource() = default;
  // Never called again before the previous call finished.
  virtual base::Awaitable<PullResult> pull_next() = 0;
  // Makes a pull in progress end soon (with the end of the stream); the run calls it when it
  // stops waiting for that pull. The source stays alive until the pull has ended.
  virtual void interrupt() {}
};

// Opens the pull source of one binding run; the error text is shown as "could not open a new
// pull source: {}".
class PullSourceFactory {
 public:
  virtual ~PullSourceFactory() = default;
  virtual base::Awaitable<std::expected<std::unique_ptr<PullSource>, std::string>> create() = 0;
};

struct GooglePullSourceOptions {
  // host:port of the Pub/Sub service.
  std::string endpoint = "pubsub.googleapis.com:443";
  // Plain text instead of TLS: only for a loopback test server.
  bool insecure_loopback = false;
  std::shared_ptr<base::time::Clock> clock = base::time::system_clock();
  net::RemoteClientOptions token_client;
  // Leases of messages in hand or still buffered are extended this often, and for at most
  // max_lease after the message arrived; past that Pub/Sub may deliver it elsewhere, so a
  // message still buffered by then is dropped instead of answered twice.
  base::time::Duration lease_renewal = std::chrono::seconds(20);
  base::time::Duration max_lease = std::chrono::minutes(60);
};

class GooglePullSourceFactory final : public PullSourceFactory {
 public:
  GooglePullSourceFactory(std::string subscription, std::string space,
                          std::shared_ptr<platform::SecretStore> secrets,
                          GooglePullSourceOptions options = {})
      : subscription_(std::move(subscription)),
        space_(std::move(space)),
        secrets_(std::move(secrets)),
        options_(std::move(options)) {}
  base::Awaitable<std::expected<std::unique_ptr<PullSource>, std::string>> create() override;

 private:
  std::string subscription_;
  std::string space_;
  std::shared_ptr<platform::SecretStore> secrets_;
  GooglePullSourceOptions options_;
};

}  // namespace taluvo::channel_google_chat
