#pragma once

// The archive's tables, one text per schema version and dialect. Both backends hold the same
// tables, columns and indexes; only the types are spelled differently.

#include <array>
#include <string_view>

namespace novarik {

enum class SqlDialect { Sqlite, Postgres };

// The statements that create version 1 from nothing (after the version table).
// Times are Unix seconds (UTC); frames hold a frame's bytes once, however often received,
// found again by a 128-bit digest of the bytes.
inline constexpr std::string_view kSchemaV1Sqlite = R"sql(
CREATE TABLE stations (
  id INTEGER PRIMARY KEY,
  call TEXT NOT NULL UNIQUE
);
CREATE TABLE logs (
  id INTEGER PRIMARY KEY,
  station_id INTEGER NOT NULL REFERENCES stations(id),
  content_hash TEXT NOT NULL,
  path TEXT NOT NULL,
  size INTEGER NOT NULL,
  imported_at INTEGER NOT NULL,
  frames INTEGER NOT NULL DEFAULT 0,
  UNIQUE (station_id, content_hash)
);
CREATE TABLE frames (
  id INTEGER PRIMARY KEY,
  digest BLOB NOT NULL UNIQUE,
  bytes BLOB NOT NULL,
  length INTEGER NOT NULL,
  time INTEGER,
  beacon INTEGER NOT NULL,
  samples INTEGER NOT NULL
);
CREATE TABLE receptions (
  frame_id INTEGER NOT NULL REFERENCES frames(id),
  log_id INTEGER NOT NULL REFERENCES logs(id),
  log_offset INTEGER NOT NULL,
  station_id INTEGER NOT NULL REFERENCES stations(id),
  time INTEGER,
  first_heard INTEGER NOT NULL,
  imported_at INTEGER NOT NULL,
  PRIMARY KEY (frame_id, log_id, log_offset)
) WITHOUT ROWID;
CREATE INDEX receptions_station_time ON receptions (station_id, time);
CREATE TABLE beacons (
  frame_id INTEGER PRIMARY KEY REFERENCES frames(id),
  time INTEGER NOT NULL,
  layout INTEGER NOT NULL,
  mode INTEGER NOT NULL,
  ascii_header BLOB NOT NULL,
  status1 INTEGER NOT NULL,
  status2 INTEGER NOT NULL,
  ram_bank REAL NOT NULL,
  ram_bank_raw INTEGER NOT NULL,
  attitude_state INTEGER NOT NULL,
  start_data_segment INTEGER NOT NULL,
  pic_vector INTEGER NOT NULL,
  start_code_segment INTEGER NOT NULL,
  power_state INTEGER NOT NULL,
  power_current REAL NOT NULL,
  battery_voltage REAL NOT NULL,
  ah_counter INTEGER NOT NULL,
  power_current_raw INTEGER NOT NULL,
  battery_voltage_raw INTEGER NOT NULL
);
CREATE INDEX beacons_time ON beacons (time);
CREATE TABLE samples (
  frame_id INTEGER NOT NULL REFERENCES frames(id),
  seq INTEGER NOT NULL,
  time INTEGER NOT NULL,
  subtype INTEGER NOT NULL,
  channel INTEGER NOT NULL,
  raw INTEGER,
  value REAL,
  text TEXT,
  PRIMARY KEY (frame_id, seq)
) WITHOUT ROWID;
CREATE INDEX samples_channel_time ON samples (channel, time, raw, value);
CREATE TABLE passes (
  id INTEGER PRIMARY KEY,
  station_id INTEGER NOT NULL REFERENCES stations(id),
  start_time INTEGER NOT NULL,
  end_time INTEGER NOT NULL
);
CREATE INDEX passes_station_time ON passes (station_id, start_time);
)sql";

// Steps from each version to the next: kMigrations[v - 1] takes version v to v + 1.
// (Version 1 is the first; its successors add their steps here.)
inline constexpr std::array<std::string_view, 0> kSqliteMigrations = {};

}  // namespace novarik
