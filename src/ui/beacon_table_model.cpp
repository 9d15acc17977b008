// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/beacon_table_model.hpp"

#include <QColor>
#include <QFont>
#include <algorithm>

#include "export/pass_export.hpp"
#include "formatting/hex_text.hpp"
#include "formatting/number_text.hpp"
#include "ui/frame_view.hpp"
#include "ui/view_tables.hpp"

namespace novarik::ui {

namespace {

// Shows beacons as a table that can be filtered and sorted without copying or moving them: order_
// holds the indices of the beacons that pass the filter, in row order, and seen_ counts those
// already tested. SetData and SetFilter start again from zero, while Grow tests only the beacons
// added since. The filter's answers for stations and modes are cached, so both caches must be
// dropped whenever the filter or the data changes. Each change to order_ has to sit between the
// matching Qt model signals, or attached views go out of step.
QString KeyText(const ExplorerBeacon& b) {
    return QString::fromStdString(HexByte(b.type) + " " + HexByte(b.mode));
}

// High byte first: 0x1234 reads 1234h.
QString WordText(std::uint16_t w) {
    return QString::fromStdString(HexByte(static_cast<std::uint8_t>(w >> 8)) +
                                  HexByte(static_cast<std::uint8_t>(w & 0xFF)) + "h");
}

// Scaled from the raw word only for display; sorting compares the raw words.
double Voltage(const ExplorerBeacon& b) {
    return BeaconFieldNamed("battery_voltage").ValueOfWord(b.voltageRaw);
}

double Current(const ExplorerBeacon& b) {
    return BeaconFieldNamed("power_current").ValueOfWord(b.currentRaw);
}

QString TimeText(std::uint32_t t) {
    char text[kIsoTimeLength];
    PutIsoTime(text, t);
    // Index 10 is the T that follows the ten characters of YYYY-MM-DD.
    text[10] = ' ';
    return QString::fromLatin1(text, kIsoTimeLength - 1);  // without the Z
}

}  // namespace

QString ModeOf(const ExplorerBeacon& b) {
    // The full qualification is needed: inside this namespace the function being defined hides the
    // outer one of the same name. A pair without a mode name shows its two bytes in hex.
    if (const auto mode = ::novarik::ModeOf(b.type, b.mode))
        return QString::fromLatin1(mode->data(), static_cast<qsizetype>(mode->size()));
    return KeyText(b);
}

// One slot for each pair of type and mode bytes, 65,536 in all: -1 is not yet worked out, 0 no
// match, 1 a match.
BeaconTableModel::BeaconTableModel(const OutputFormat& format, QObject* parent)
    : QAbstractTableModel(parent), format_(format), modeMatches_(256 * 256, -1) {}

void BeaconTableModel::SetData(const TelemetryData* data) {
    beginResetModel();
    // The station answers are indexed by the old data's hearings and mean nothing for the new.
    stationMatches_.clear();
    modeMatches_.assign(modeMatches_.size(), -1);
    data_ = data;
    seen_ = 0;
    order_.clear();
    // The chosen order stays for the next data (it is the user's, for the session).
    Arrange();
    endResetModel();
}

// Goes on from seen_ and appends in frame order, so a caller that wants everything tested again
// clears order_ and seen_ first. It emits no signals and does not sort; both are left to the
// caller.
void BeaconTableModel::Arrange() {
    if (data_ == nullptr) return;
    order_.reserve(data_->beacons.size());
    for (; seen_ < data_->beacons.size(); ++seen_)
        if (Matches(seen_)) order_.push_back(static_cast<std::uint32_t>(seen_));
}

void BeaconTableModel::Grow() {
    if (data_ == nullptr || seen_ == data_->beacons.size()) return;
    if (sortColumn_ >= 0) {
        // New rows may land anywhere in a sorted table.
        beginResetModel();
        Arrange();
        endResetModel();
        // Arrange only appended the new rows, so they still have to be sorted in. This waits for
        // the end of the reset because sort emits layout signals of its own.
        sort(sortColumn_, sortOrder_);
        return;
    }
    const auto before = static_cast<int>(order_.size());
    // Gathered aside because beginInsertRows needs the exact range before order_ changes: with 10
    // rows and 3 new matches it announces rows 10 to 12.
    std::vector<std::uint32_t> added;
    for (std::size_t i = seen_; i < data_->beacons.size(); ++i)
        if (Matches(i)) added.push_back(static_cast<std::uint32_t>(i));
    // Moved on even when nothing matched, so that the next call does not test the same beacons
    // again.
    seen_ = data_->beacons.size();
    if (added.empty()) return;
    beginInsertRows({}, before, before + static_cast<int>(added.size()) - 1);
    order_.insert(order_.end(), added.begin(), added.end());
    endInsertRows();
}

// One hit is enough, in the station names, the mode's name, its hex bytes or the time. The cached
// answers are tried first; the time text is built for each beacon that gets that far.
bool BeaconTableModel::Matches(std::size_t beacon) const {
    if (filter_.isEmpty()) return true;
    const ExplorerBeacon& b = data_->beacons[beacon];
    // Station and mode answers are worked out once each; a million rows filter in well under
    // a second.
    if (data_->fromArchive) {
        // Any of the stations that heard the frame.
        if (stationMatches_.size() < data_->hearings.size()) {
            // Continues where the cache stopped, so hearings added as the data grows get an answer
            // before b.heard is looked up.
            for (std::size_t i = stationMatches_.size(); i < data_->hearings.size(); ++i)
                stationMatches_.push_back(QString::fromStdString(data_->hearings[i].stations)
                                              .contains(filter_, Qt::CaseInsensitive));
        }
        if (stationMatches_[b.heard]) return true;
    }
    // Type 2 with mode 5 is slot 2 * 256 + 5 = 517. The reference writes a new answer straight
    // into the cache.
    std::int8_t& mode = modeMatches_[static_cast<std::size_t>(b.type) * 256 + b.mode];
    if (mode < 0)
        mode = ModeOf(b).contains(filter_, Qt::CaseInsensitive) ||
               KeyText(b).contains(filter_, Qt::CaseInsensitive);
    if (mode) return true;
    char time[kIsoTimeLength];
    PutIsoTime(time, b.time);
    // The text must match what TimeText shows, or users could not find a time as they read it.
    time[10] = ' ';
    return std::string_view(time, kIsoTimeLength - 1).find(filterLatin1_) != std::string_view::npos;
}

void BeaconTableModel::SetFilter(const QString& text) {
    beginResetModel();
    // A filter of blanks alone becomes empty and lets every beacon through.
    filter_ = text.trimmed();
    filterLatin1_ = filter_.toUpper().toStdString();
    stationMatches_.clear();
    modeMatches_.assign(modeMatches_.size(), -1);
    order_.clear();
    seen_ = 0;
    Arrange();
    endResetModel();
    // The rows were rebuilt in frame order, so a chosen sort is applied again.
    if (sortColumn_ >= 0) sort(sortColumn_, sortOrder_);
}

// A linear search, since sorted rows are not in index order; -1 means the filter hides the beacon.
int BeaconTableModel::RowOf(std::size_t beacon) const {
    for (std::size_t i = 0; i < order_.size(); ++i)
        if (order_[i] == beacon) return static_cast<int>(i);
    return -1;
}

int BeaconTableModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a cell, and cells of a table have no children.
    return parent.isValid() ? 0 : static_cast<int>(order_.size());
}

int BeaconTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant BeaconTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    // Indexed by column number, so the titles must stay in the order of the column constants.
    static const char* const kTitles[kColumnCount] = {"Frame #",     "UTC",     "Station",
                                                      "Pass",        "Mode",    "VBatt (V)",
                                                      "Current (A)", "Status1", "Status2"};
    return QString(kTitles[section]);
}

// Qt asks for one role at a time; an empty QVariant leaves the view to its default.
QVariant BeaconTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || data_ == nullptr) return {};
    const ExplorerBeacon& b = data_->beacons[BeaconAt(index.row())];
    if (role == Qt::TextAlignmentRole)
        return index.column() == kMode || index.column() == kStation
                   ? QVariant(Qt::AlignLeft | Qt::AlignVCenter)
                   : QVariant(Qt::AlignRight | Qt::AlignVCenter);
    if (role == Qt::FontRole && (index.column() == kStatus1 || index.column() == kStatus2)) {
        QFont f("DejaVu Sans Mono");
        f.setStyleHint(QFont::Monospace);
        return f;
    }
    // A row with a value beyond its limits stands out.
    if (role == Qt::BackgroundRole)
        return b.level == Level::Ok
                   ? QVariant()
                   : QVariant(ToColor(kLevelColours[static_cast<std::size_t>(b.level)].tint));
    if (role != Qt::DisplayRole) return {};
    const char sep = format_.decimalSeparator;
    // A frame short of its layout's words has no values to show.
    if (b.isShort && index.column() >= kVoltage) return QStringLiteral("short");
    // For a short frame only the columns before kVoltage get here, so the value columns must stay
    // numbered from kVoltage on.
    switch (index.column()) {
        case kNumber:
            return QString::number(b.number);
        case kTime:
            return TimeText(b.time);
        case kStation:
            return QString::fromStdString(data_->hearings[b.heard].stations);
        case kPass:
            return QString::fromStdString(data_->hearings[b.heard].passes);
        case kMode:
            return ModeOf(b);
        case kVoltage:
            return QString::fromStdString(TwoPlaceText(Voltage(b), sep));
        case kCurrent:
            return QString::fromStdString(TwoPlaceText(Current(b), sep));
        case kStatus1:
            return WordText(b.status1);
        case kStatus2:
            return WordText(b.status2);
        default:
            return {};
    }
}

void BeaconTableModel::sort(int column, Qt::SortOrder order) {
    // Without data, or for a column outside the table such as -1, the rows and the remembered sort
    // stay as they are.
    if (data_ == nullptr || column < 0 || column >= kColumnCount) return;
    sortColumn_ = column;
    sortOrder_ = order;
    const auto& rows = data_->beacons;
    // Stations sort by the names shown.
    std::vector<std::int64_t> stationRank(data_->hearings.size());
    {
        // Ranks replace string comparisons with integer ones during the main sort. For the names
        // C, A, B byName becomes 1, 2, 0, and turning it round gives the ranks 2, 0, 1.
        std::vector<std::size_t> byName(data_->hearings.size());
        for (std::size_t i = 0; i < byName.size(); ++i) byName[i] = i;
        std::sort(byName.begin(), byName.end(), [&](std::size_t a, std::size_t b) {
            return data_->hearings[a].stations < data_->hearings[b].stations;
        });
        for (std::size_t r = 0; r < byName.size(); ++r)
            stationRank[byName[r]] = static_cast<std::int64_t>(r);
    }
    auto key = [&](std::uint32_t i) -> std::int64_t {
        const ExplorerBeacon& b = rows[i];
        switch (column) {
            case kNumber:
                return static_cast<std::int64_t>(b.number);
            case kTime:
                return b.time;
            case kStation:
                return stationRank[b.heard];
            case kPass:
                return b.pass;
            case kMode:
                // By the bytes, type first, not by the name shown: type 1 with mode 255 gives 511,
                // just before type 2 with mode 0 at 512.
                return b.type * 256 + b.mode;
            case kVoltage:
                return b.voltageRaw;
            case kCurrent:
                return b.currentRaw;
            case kStatus1:
                return b.status1;
            case kStatus2:
                return b.status2;
            default:
                return 0;
        }
    };
    emit layoutAboutToBeChanged();
    // Descending order turns round only the comparison of keys: beacons 0, 1, 2 with keys 5, 7, 5
    // come out as 1, 0, 2.
    std::stable_sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
        // Ties keep the frames' order either way.
        const std::int64_t ka = key(a), kb = key(b);
        if (ka != kb) return order == Qt::AscendingOrder ? ka < kb : ka > kb;
        return a < b;
    });
    emit layoutChanged();
}

}  // namespace novarik::ui
