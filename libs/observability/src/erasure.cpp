// Right-to-erasure of one actor: pseudonym in place of the id, chain rewritten to match.

#include <fmt/format.h>

#include "taluvo/base/crypto.hpp"
#include "taluvo/observability/ledger.hpp"
#include "taluvo/observability/parquet_export.hpp"

namespace taluvo::observability {

// Swaps an actor's id for a keyed pseudonym in inference_events and brings the hash chain back in
// line with the changed rows. The pseudonym is derived first, from the export key and any
// per-actor key; the rest runs in one transaction that collects the actor's chain entries, checks
// them all, and only then writes. Any failed step returns before the commit. The result counts
// changed event rows, so an id without events gives 0.
std::expected<std::uint64_t, AppError> erase_actor(sqlite::Connection& conn,
                                                   std::string_view actor_id) {
  auto err = [](std::string text) { return std::unexpected(AppError::runtime(std::move(text))); };
  // The key loaded next is stored in a table this step creates, so the order matters.
  if (auto r = parquet_export::ensure_export_schema(conn); !r)
    return err("ensure parquet_export_keys table: " + r.error().message);
  auto export_key = parquet_export::load_or_create_hmac_key(conn);
  if (!export_key) return err(export_key.error());

  // Stays empty when the actor has no mapping row; the export key is then used directly.
  std::optional<std::string> actor_material;
  {
    auto stmt = conn.prepare("SELECT hmac_key FROM pii_mappings WHERE actor_id = ?1");
    if (!stmt) return err("read per-actor key: " + stmt.error().message);
    auto b = stmt->bind(1, actor_id);
    auto row = b ? stmt->step() : std::unexpected(b.error());
    if (!row) return err("read per-actor key: " + row.error().message);
    if (*row) actor_material = stmt->column_text(0);
  }
  // The per-actor key is mixed with the export key by HMAC, and the raw 32-byte digest, not its
  // hex form, becomes the key for the pseudonym.
  std::string actor_key =
      actor_material ? [&] {
        auto d = base::crypto::hmac_sha256(*export_key, *actor_material);
        return std::string(reinterpret_cast<const char*>(d.data()), d.size());
      }()
                     : *export_key;
  std::string pseudonym = parquet_export::pseudonymize(actor_id, actor_key);

  // It reads before it writes: taken at once, the write lock is waited for (busy timeout)
  // instead of the first write failing after the ledger writer committed in between.
  auto tx = conn.begin(sqlite::TransactionKind::Immediate);
  if (!tx) return err("begin transaction: " + tx.error().message);

  // Pairs of chain id and event id, collected while the rows still carry the old actor_id; after
  // the update below this query would no longer find them.
  std::vector<std::pair<std::int64_t, std::int64_t>> entries;
  {
    auto stmt = conn.prepare(
        "SELECT ic.id, ic.event_id FROM integrity_chain ic WHERE ic.table_name = "
        "'inference_events' AND ic.event_id IN (SELECT id FROM inference_events WHERE actor_id = "
        "?1) ORDER BY ic.id ASC");
    if (!stmt) return err("prepare chain lookup: " + stmt.error().message);
    if (auto b = stmt->bind(1, actor_id); !b)
      return err("query chain entries: " + b.error().message);
    // Only selects the error wording: a failure on the first step reads "query", a later one
    // "collect".
    bool first = true;
    while (true) {
      auto row = stmt->step();
      if (!row)
        return err((first ? "query chain entries: " : "collect chain entries: ") +
                   row.error().message);
      first = false;
      if (!*row) break;
      entries.emplace_back(stmt->column_int64(0), stmt->column_int64(1));
    }
  }

  // Every entry is checked before anything is written, because rehashing an altered row would give
  // it a matching hash and hide the alteration.
  for (auto [id, event_id] : entries) {
    std::string stored;
    {
      auto stmt = conn.prepare("SELECT row_hash FROM integrity_chain WHERE id = ?1");
      // A failed prepare or bind hands its error on, so the single check on row covers all three
      // steps.
      auto b = stmt ? stmt->bind(1, id) : std::unexpected(stmt.error());
      auto row = b ? stmt->step() : std::unexpected(b.error());
      if (!row) return err(fmt::format("read chain hash {}: {}", id, row.error().message));
      if (!*row) return err(fmt::format("read chain hash {}: Query returned no rows", id));
      stored = stmt->column_text(0);
    }
    auto recomputed = inference_row_hash(conn, event_id);
    if (!recomputed)
      return err(fmt::format("verify chain entry {}: {}", id, recomputed.error().to_string()));
    if (*recomputed != stored)
      return err(fmt::format(
          "integrity violation on chain entry {} (event {}): refusing erasure to prevent evidence "
          "destruction",
          id, event_id));
    // The next entry is the next higher id, not id + 1, since ids may have gaps. The last entry
    // has no successor and passes.
    auto stmt =
        conn.prepare("SELECT id, prev_hash FROM integrity_chain WHERE id > ?1 ORDER BY id LIMIT 1");
    auto b = stmt ? stmt->bind(1, id) : std::unexpected(stmt.error());
    auto row = b ? stmt->step() : std::unexpected(b.error());
    if (!row)
      return err(fmt::format("check next chain entry after {}: {}", id, row.error().message));
    if (*row) {
      auto next_id = stmt->column_int64(0);
      auto prev = stmt->column_optional_text(1);
      // A NULL prev_hash counts as broken here, as only the first chain row may have one and this
      // row has a predecessor.
      if (!prev || *prev != stored)
        return err(fmt::format(
            "integrity violation: chain link after entry {} is broken (next entry {} prev_hash={}, "
            "expected \"{}\"): refusing erasure to prevent evidence destruction",
            id, next_id, prev ? fmt::format("Some(\"{}\")", *prev) : std::string("None"), stored));
    }
  }

  std::uint64_t changed = 0;
  {
    // Matches on actor_id alone, so events without a chain entry are pseudonymised too and the
    // count can exceed the number of entries.
    auto stmt = conn.prepare("UPDATE inference_events SET actor_id = ?1 WHERE actor_id = ?2");
    auto r = stmt ? stmt->bind_all(pseudonym, actor_id) : std::unexpected(stmt.error());
    if (r) r = stmt->run();
    if (!r) return err("pseudonymize inference_events: " + r.error().message);
    // Read before the DELETE below, which would replace the connection's change count with its
    // own.
    changed = static_cast<std::uint64_t>(conn.changes());
  }
  {
    auto stmt = conn.prepare("DELETE FROM pii_mappings WHERE actor_id = ?1");
    auto r = stmt ? stmt->bind(1, actor_id) : std::unexpected(stmt.error());
    if (r) r = stmt->run();
    if (!r) return err("delete pii_mappings: " + r.error().message);
  }
  for (auto [id, event_id] : entries) {
    auto fresh = inference_row_hash(conn, event_id);
    if (!fresh) return err(fmt::format("rehash chain entry {}: {}", id, fresh.error().to_string()));
    {
      auto stmt = conn.prepare("UPDATE integrity_chain SET row_hash = ?1 WHERE id = ?2");
      auto r = stmt ? stmt->bind_all(*fresh, id) : std::unexpected(stmt.error());
      if (r) r = stmt->run();
      if (!r) return err(fmt::format("update chain hash {}: {}", id, r.error().message));
    }
    // The row hash does not cover prev_hash, so a new hash touches just one following link. With
    // chain ids 4, 7, 9 and only 4 belonging to the actor, 4 gets a new row_hash and 7 a new
    // prev_hash, while 9 stays as it is. After the last entry MIN(id) is NULL and no row is
    // updated.
    auto stmt = conn.prepare(
        "UPDATE integrity_chain SET prev_hash = ?1 WHERE id = (SELECT MIN(id) FROM integrity_chain "
        "WHERE id > ?2)");
    auto r = stmt ? stmt->bind_all(*fresh, id) : std::unexpected(stmt.error());
    if (r) r = stmt->run();
    if (!r) return err(fmt::format("update next prev_hash after {}: {}", id, r.error().message));
  }
  if (auto c = tx->commit(); !c) return err("commit erasure transaction: " + c.error().message);
  return changed;
}

}  // namespace taluvo::observability
