// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What a station says of itself when it shares frames: its call sign, where it is, the
// satellite's NORAD number and the servers it sends to. From options, or from
// $XDG_CONFIG_HOME/novarik/station.conf with the same names, one per line:
//
//   # name       value
//   station      DL0ABC
//   source       DL0ABC
//   latitude     49.73145
//   longitude    8.95564
//   norad-id     99999
//   server       https://db.satnogs.org/api/telemetry/
//
// "locator JN49hr" may stand for latitude and longitude (the middle of the square).

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace novarik {

struct StationSettings {
    std::optional<std::string> station;         // the archive's station, when no other is given
    std::optional<std::string> source;          // the call sign sent (default: the station's)
    std::optional<double> latitude, longitude;  // signed decimal degrees, north and east positive
    std::optional<std::int64_t> noradId;
    std::vector<std::string> servers;
    // How the position was given, so that degrees and a locator together are refused.
    enum class Position { None, Degrees, Locator } positionBy = Position::None;

    // Settings given win over these; servers given replace these.
    void Under(const StationSettings& given);
};

class SettingsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// $XDG_CONFIG_HOME/novarik/station.conf, or ~/.config/novarik/station.conf.
std::string StationSettingsPath();
// The settings of a file; none when it does not exist. A line that cannot be used throws
// SettingsError naming the file, the line and why.
StationSettings ReadStationSettings(const std::string& path);
// The settings of a file's text, read from `path` (for messages).
StationSettings ParseStationSettings(std::string_view text, const std::string& path);
// The settings in the file's form, a line each, as ReadStationSettings reads them back.
std::string StationSettingsText(const StationSettings& s);
// One setting by its name; SettingsError(reason) when the name or value cannot be used.
void SetStationSetting(StationSettings& s, std::string_view name, std::string_view value);

// The middle of a Maidenhead grid square (2, 4, 6 or 8 characters: "JN49", "JN49hr").
bool LocatorDegrees(std::string_view locator, double& latitude, double& longitude);

// The settings a station sends with: station.conf's, under those given, the call sign sent
// defaulting to the station's. Throws SettingsError when the file cannot be used.
StationSettings SettingsOfStation(const StationSettings& given, const std::string& call);

// Why these settings cannot be used to send (the first thing missing), or empty.
std::string SendingProblem(const StationSettings& s);

// A server's URL as it may be shown: without a user, password or query.
std::string ShownServer(std::string_view url);
// The servers as the archive's outbox names them: without user, password, query or fragment,
// so that no credential is ever written into the archive.
std::vector<std::string> ServerKeys(const std::vector<std::string>& urls);
// Whether a server's URL holds a user or a password.
bool HasUserInfo(std::string_view url);
// A server's URL without its user and password, and those as written (a password may hold '@'
// or '#'): for a request that sends them apart from the URL.
std::string WithoutUserInfo(std::string_view url, std::string& user, std::string& password);

}  // namespace novarik
