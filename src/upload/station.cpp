// SPDX-License-Identifier: GPL-3.0-or-later
#include "upload/station.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "files/user_files.hpp"

namespace novarik {

// Gathers a station's settings from a text file and from given options, checks them, and takes
// credentials out of server URLs. ReadStationSettings loads the file, ParseStationSettings splits
// it into lines, and SetStationSetting checks and stores each one. SettingsOfStation then lays the
// given options over the file's values field by field, a given server list replacing the file's
// whole list, and SendingProblem tells what is still missing. Unusable input throws SettingsError.
// The URL functions share UserInfoEnd, so that they agree on where a user and password stop.
void StationSettings::Under(const StationSettings& given) {
    if (given.station) station = given.station;
    if (given.source) source = given.source;
    if (given.latitude) latitude = given.latitude;
    if (given.longitude) longitude = given.longitude;
    if (given.noradId) noradId = given.noradId;
    if (!given.servers.empty()) servers = given.servers;
}

std::string StationSettingsPath() {
    return UserConfigFile("station.conf");
}

namespace {

// The whole value must be consumed, so "49.7N" is refused. from_chars also reads "inf" and "nan",
// which is why finiteness is tested apart. The limit itself is allowed: 90 passes as a latitude,
// 90.1 does not.
double Degrees(std::string_view value, double limit, const char* what) {
    double d = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), d);
    if (ec != std::errc() || end != value.data() + value.size() || !std::isfinite(d))
        throw SettingsError(std::string(what) + " '" + std::string(value) +
                            "' is not a number of degrees");
    if (std::abs(d) > limit)
        throw SettingsError(std::string(what) + " '" + std::string(value) + "' is beyond " +
                            std::to_string(static_cast<int>(limit)) + " degrees");
    return d;
}

}  // namespace

std::string StationSettingsText(const StationSettings& s) {
    // The shortest text that reads back as the same number.
    auto number = [](double d) {
        // to_chars writes no terminating null, so the string is built from the end pointer. The
        // shortest form of a double fits well within 32 characters.
        char text[32];
        const auto [end, ec] = std::to_chars(text, text + sizeof text, d);
        return std::string(text, ec == std::errc() ? end : text);
    };
    std::string text = "# What this station says of itself when it shares frames.\n";
    if (s.station) text += "station " + *s.station + "\n";
    if (s.source) text += "source " + *s.source + "\n";
    // A position given as a locator is written as the degrees worked out from it, and so reads
    // back as degrees.
    if (s.latitude) text += "latitude " + number(*s.latitude) + "\n";
    if (s.longitude) text += "longitude " + number(*s.longitude) + "\n";
    if (s.noradId) text += "norad-id " + std::to_string(*s.noradId) + "\n";
    for (const std::string& server : s.servers) text += "server " + server + "\n";
    return text;
}

// Applies one setting to s. A repeated name overwrites the earlier value, except for server, which
// adds to the list.
void SetStationSetting(StationSettings& s, std::string_view name, std::string_view value) {
    if (value.empty()) throw SettingsError(std::string(name) + " has no value");
    if (name == "source" || name == "station") {
        for (char c : value)
            if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7F)
                throw SettingsError(std::string(name) + " '" + std::string(value) +
                                    "' has a blank, a control or a non-ASCII character");
        // Call signs are upper case wherever they come from, as the archive's stations are.
        std::string call(value);
        for (char& c : call) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        (name == "source" ? s.source : s.station) = call;
    } else if (name == "latitude" || name == "longitude") {
        // Either degree setting marks the position as given in degrees, so latitude and longitude
        // may follow each other in any order, while a locator before or after them is refused.
        if (s.positionBy == StationSettings::Position::Locator)
            throw SettingsError(std::string(name) + " and locator: give the position one way");
        s.positionBy = StationSettings::Position::Degrees;
        if (name == "latitude")
            s.latitude = Degrees(value, 90, "latitude");
        else
            s.longitude = Degrees(value, 180, "longitude");
    } else if (name == "locator") {
        if (s.positionBy == StationSettings::Position::Degrees)
            throw SettingsError("locator and latitude/longitude: give the position one way");
        s.positionBy = StationSettings::Position::Locator;
        double lat = 0, lon = 0;
        if (!LocatorDegrees(value, lat, lon))
            throw SettingsError("locator '" + std::string(value) +
                                "' is not a Maidenhead grid square (such as JN49hr)");
        s.latitude = lat;
        s.longitude = lon;
    } else if (name == "norad-id") {
        std::int64_t id = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), id);
        // Trailing characters, zero, negative numbers and anything over nine digits are refused;
        // from_chars reports overflow through ec.
        if (ec != std::errc() || end != value.data() + value.size() || id <= 0 || id > 999999999)
            throw SettingsError("norad-id '" + std::string(value) + "' is not a catalogue number");
        s.noradId = id;
    } else if (name == "server") {
        // The scheme is matched in lower case only. The message shows the URL through ShownServer,
        // because error texts may be displayed or logged.
        if (value.substr(0, 8) != "https://" && value.substr(0, 7) != "http://")
            throw SettingsError("server '" + ShownServer(value) +
                                "' is not an http:// or https:// URL");
        s.servers.emplace_back(value);
    } else {
        throw SettingsError("unknown setting '" + std::string(name) +
                            "' (station, source, latitude, longitude, locator, norad-id, "
                            "server)");
    }
}

StationSettings ParseStationSettings(std::string_view text, const std::string& path) {
    StationSettings s;
    int number = 1;
    // The line number advances in the loop header, so blank and comment lines, which leave by
    // continue, are counted too.
    for (std::size_t at = 0; at < text.size(); ++number) {
        // A last line without a newline gives npos, which min turns into the text's length.
        const std::size_t eol = std::min(text.find('\n', at), text.size());
        std::string line(text.substr(at, eol - at));
        // Moves past the newline before any continue can skip the rest of the body; otherwise a
        // blank line would loop forever.
        at = eol + 1;
        // A comment starts a line or follows a blank: a '#' inside a value (a password's) stays.
        for (std::size_t hash = line.find('#'); hash != std::string::npos;
             hash = line.find('#', hash + 1))
            if (hash == 0 || line[hash - 1] == ' ' || line[hash - 1] == '\t') {
                line.resize(hash);
                break;
            }
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        const auto nameEnd = line.find_first_of(" \t", first);
        const std::string name = line.substr(first, nameEnd - first);
        // A name alone on its line leaves this empty, and SetStationSetting then refuses it.
        std::string value;
        if (nameEnd != std::string::npos) {
            const auto valueStart = line.find_first_not_of(" \t", nameEnd);
            if (valueStart != std::string::npos) value = line.substr(valueStart);
            // Removes the blanks left before a cut comment and the carriage return of a CRLF line;
            // blanks inside the value stay.
            while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
                value.pop_back();
        }
        try {
            SetStationSetting(s, name, value);
        } catch (const SettingsError& e) {
            // SetStationSetting knows only the name and value, so the file and line are added
            // here.
            throw SettingsError(path + ":" + std::to_string(number) + ": " + e.what());
        }
    }
    return s;
}

StationSettings ReadStationSettings(const std::string& path) {
    struct stat st {};
    // An empty path or a file that does not exist means no settings. Any other stat failure, such
    // as a directory that may not be searched, is an error rather than a silent default.
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        if (path.empty() || errno == ENOENT) return {};
        throw SettingsError(path + ": " + std::strerror(errno));
    }
    // Tested before opening, since opening a FIFO for reading would wait for a writer.
    if (!S_ISREG(st.st_mode)) throw SettingsError(path + ": is not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SettingsError(path + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw SettingsError(path + ": cannot be read");
    // Parsed before the mode is judged, because permissions matter only if a server holds user
    // information, a query or a fragment. The mask 077 covers all group and other bits: 0600
    // passes, 0640 is refused.
    StationSettings s = ParseStationSettings(text.str(), path);
    // A server's credentials are kept only where no one else reads them.
    for (const std::string& server : s.servers)
        if ((HasUserInfo(server) || server.find_first_of("?#") != std::string::npos) &&
            (st.st_mode & 077) != 0)
            throw SettingsError(path + ": holds a server's credentials (" + ShownServer(server) +
                                ") and others may read it; chmod 600 " + path);
    return s;
}

bool LocatorDegrees(std::string_view l, double& latitude, double& longitude) {
    if (l.size() != 2 && l.size() != 4 && l.size() != 6 && l.size() != 8) return false;
    // toupper is undefined for negative char values, and the locator's characters are not yet
    // checked here.
    auto upper = [](char c) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    };
    // Starts at the south-west corner of the world, with fields 20 degrees wide and 10 high.
    // Longitude comes first in each pair.
    double lon = -180, lat = -90, lonStep = 20, latStep = 10;
    for (std::size_t i = 0; i < l.size(); i += 2) {
        const char a = upper(l[i]), b = upper(l[i + 1]);
        int x, y, base;
        if (i == 0) {
            if (a < 'A' || a > 'R' || b < 'A' || b > 'R') return false;
            x = a - 'A', y = b - 'A', base = 18;
        } else if (i == 4) {
            if (a < 'A' || a > 'X' || b < 'A' || b > 'X') return false;
            x = a - 'A', y = b - 'A', base = 24;
        } else {
            if (!std::isdigit(static_cast<unsigned char>(a)) ||
                !std::isdigit(static_cast<unsigned char>(b)))
                return false;
            x = a - '0', y = b - '0', base = 10;
        }
        // The first pair uses the full steps; each later pair divides the square before it by its
        // own base.
        if (i > 0) {
            lonStep /= base;
            latStep /= base;
        }
        lon += x * lonStep;
        lat += y * latStep;
    }
    // Half a step moves from the south-west corner to the middle. JN49hr: J and N give 0 and 40, 4
    // and 9 give 8 and 49, h and r add 7/24 of 2 degrees and 17/24 of 1, so the middle is 8.625
    // east, about 49.729 north.
    longitude = lon + lonStep / 2;
    latitude = lat + latStep / 2;
    return true;
}

StationSettings SettingsOfStation(const StationSettings& given, const std::string& call) {
    StationSettings station = ReadStationSettings(StationSettingsPath());
    station.Under(given);
    // The call is used only when neither the options nor the file name a source.
    if (!station.source) station.source = call;
    return station;
}

std::string SendingProblem(const StationSettings& s) {
    if (!s.noradId)
        return "no NORAD number: give --norad-id N (the satellite's catalogue number), or "
               "norad-id in " +
               StationSettingsPath();
    if (!s.source) return "no call sign: give --source CALL";
    // Tests whether values are present, not what they are: a latitude or longitude of 0 counts as
    // given.
    if (!s.latitude || !s.longitude)
        return "no position: give --latitude and --longitude, or --locator";
    if (s.servers.empty()) return "no server: give --server URL";
    return {};
}

namespace {

// Where a URL's user information ends (one past its last '@': a password may hold one), or
// npos when it has none.
std::size_t UserInfoEnd(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string_view::npos;
    // The authority ends at the path ('#' may stand in a password, '?' may not).
    auto end = url.find('/', scheme + 3);
    if (end == std::string_view::npos) end = url.find('?', scheme + 3);
    const std::string_view authority = url.substr(scheme + 3, end - (scheme + 3));
    const auto at = authority.rfind('@');
    return at == std::string_view::npos ? at : scheme + 3 + at + 1;
}

}  // namespace

bool HasUserInfo(std::string_view url) {
    return UserInfoEnd(url) != std::string_view::npos;
}

std::string WithoutUserInfo(std::string_view url, std::string& user, std::string& password) {
    user.clear();
    password.clear();
    const auto end = UserInfoEnd(url);
    // The URL must come back unchanged here: CurlPoster::Post compares lengths to tell whether
    // there were credentials.
    if (end == std::string_view::npos) return std::string(url);
    const auto start = url.find("://") + 3;
    // Leaves out the closing '@'. The first colon then divides user from password, so "u:p@ss"
    // gives "u" and "p@ss", and a password may hold further colons.
    const std::string_view info = url.substr(start, end - 1 - start);
    const auto colon = info.find(':');
    user = info.substr(0, colon);
    if (colon != std::string_view::npos) password = info.substr(colon + 1);
    return std::string(url.substr(0, start)) + std::string(url.substr(end));
}

std::string ShownServer(std::string_view url) {
    std::string shown(url);
    if (const auto end = UserInfoEnd(url); end != std::string_view::npos) {
        const auto scheme = url.find("://");
        // Must come before the cut below: a '#' in a password would otherwise end the text there,
        // with the user and part of the password still showing.
        shown.erase(scheme + 3, end - (scheme + 3));
    }
    // Past the user information: a query or fragment may hold a token.
    const auto scheme = shown.find("://");
    shown.resize(std::min(shown.size(),
                          shown.find_first_of("?#", scheme == std::string::npos ? 0 : scheme + 3)));
    return shown;
}

std::vector<std::string> ServerKeys(const std::vector<std::string>& urls) {
    std::vector<std::string> keys;
    // Keeps the order and one key per URL; URLs that differ only in credentials, query or fragment
    // get equal keys. UploadFrames keys the outbox through ShownServer too, so both must stay the
    // same.
    for (const std::string& u : urls) keys.push_back(ShownServer(u));
    return keys;
}

}  // namespace novarik
