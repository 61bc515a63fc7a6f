-- The part of wacli's own database that the channel reads.
CREATE TABLE IF NOT EXISTS messages (
  msg_id TEXT,
  ts INTEGER NOT NULL,
  text TEXT,
  sender_jid TEXT,
  chat_jid TEXT NOT NULL,
  chat_name TEXT,
  media_type TEXT,
  media_caption TEXT,
  filename TEXT,
  mime_type TEXT,
  file_length INTEGER,
  from_me INTEGER NOT NULL DEFAULT 0,
  revoked INTEGER NOT NULL DEFAULT 0,
  deleted_for_me INTEGER NOT NULL DEFAULT 0,
  deleted_at INTEGER,
  payload_purged_at INTEGER
);
