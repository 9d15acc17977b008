// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/explorer_window.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "files/output_set.hpp"
#include "formatting/date_text.hpp"
#include "ui/beacon_table_model.hpp"
#include "ui/frame_view.hpp"
#include "ui/telemetry_plot.hpp"
#include "ui/view_tables.hpp"

namespace novarik::ui {

namespace {

// Builds and runs the window that shows a beacon table, the chosen frame, a plot and the channel
// and alarm lists, all fed from the one TelemetryData in data_. ShowData replaces that data and
// refills the views; Refresh takes in only what was added, told by the generation number and by
// counts of what is already listed. The ticked channels drive the plot: PlotChecked turns them
// into plotted_, Load reads what an archive still has to supply, and ShowPlotted hands the series
// over. Choosing a table row or an alarm leads to ShowRow, which fills the frame panel.
enum ChannelColumn { kName, kUnit, kCount, kMin, kMax, kLast };
enum AlarmColumn {
    kAlarmTime,
    kAlarmName,
    kAlarmLevel,
    kAlarmValue,
    kAlarmLimit,
    kAlarmHighest,
    kAlarmCleared
};
// Holds a row's index into data_->series, since the rows are listed in another order than the
// series arrived.
constexpr int kSeriesRole = Qt::UserRole;

QColor Tint(Level level) {
    return ToColor(kLevelColours[static_cast<std::size_t>(level)].tint);
}

QString IsoText(std::uint32_t t) {
    char text[kIsoTimeLength];
    // PutIsoTime returns the end of what it wrote; the length comes from that, so no terminator is
    // needed.
    return QString::fromLatin1(text, static_cast<qsizetype>(PutIsoTime(text, t) - text));
}

// Seven significant digits: what a list can show; the exports carry every digit.
QString NumberText(const std::optional<double>& v, char sep) {
    if (!v) return {};
    QString text = QString::number(*v, 'g', 7);
    // A number that 'g' would write with an exponent is written out with nine decimals instead:
    // 0.00001234 comes as 1.234e-05 and is shown as 0.000012340.
    if (text.contains('e')) text = QString::number(*v, 'f', 9);
    return text.replace('.', QChar(sep));
}

// Beacon fields first (the beacon is what every station hears), then channels by number.
bool ListedBefore(const ExplorerSeries& a, const ExplorerSeries& b) {
    // Of two beacon fields neither is before the other, so UpdateChannelRows leaves them in the
    // order they arrived.
    if (a.channel.has_value() != b.channel.has_value()) return !a.channel.has_value();
    return a.channel && *a.channel < *b.channel;
}

}  // namespace

ExplorerWindow::ExplorerWindow(const OutputFormat& format, QWidget* parent)
    : QMainWindow(parent), format_(format) {
    setObjectName("TelemetryExplorer");
    setWindowTitle("Telemetry Explorer");
    setWindowFlag(Qt::Window);
    // 1500x900 where the screen has room, else what it has (a 1366x768 laptop): never beyond it.
    QSize size(1500, 900);
    // Each side is held to 95% of the free screen area: if all of 1366x768 is free, the window
    // becomes 1298x730. With no screen known the full size stands.
    if (const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen())
        size = size.boundedTo(screen->availableGeometry().size() * 0.95);
    resize(size);

    auto* split = new QSplitter(Qt::Horizontal, this);
    setCentralWidget(split);

    auto* left = new QWidget(split);
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(4, 4, 4, 4);
    filter_ = new QLineEdit(left);
    filter_->setObjectName("BeaconFilter");
    filter_->setPlaceholderText("Filter: station, mode, key or UTC time (2026-03-14 10:0)");
    filter_->setClearButtonEnabled(true);
    leftLayout->addWidget(filter_);
    model_ = new BeaconTableModel(format_, this);
    table_ = new QTableView(left);
    table_->setObjectName("BeaconTable");
    table_->setModel(model_);
    table_->setSortingEnabled(true);
    // Section -1 means no sort column, which is also how the model starts, so nothing is sorted
    // until a header is clicked.
    table_->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->verticalHeader()->hide();
    // Fixed row heights let the view skip measuring a million rows.
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 4);
    table_->horizontalHeader()->setStretchLastSection(true);
    // One width for each column, in the order of BeaconTableModel::Column. A column added there
    // needs a width here, or the loop reads past the array.
    const int widths[] = {70, 140, 150, 50, 250, 70, 75, 60, 60};
    for (int c = 0; c < BeaconTableModel::kColumnCount; ++c) table_->setColumnWidth(c, widths[c]);
    leftLayout->addWidget(table_, 1);
    detailTitle_ = new QLabel(left);
    detailTitle_->setObjectName("DetailTitle");
    leftLayout->addWidget(detailTitle_);
    auto* scroll = new QScrollArea(left);
    // Made without a parent because setWidget below hands it to the scroll area, which then owns
    // it. Its size is fixed, so a narrow window scrolls the panel and does not squeeze it.
    auto* panel = new QWidget;
    panel->setObjectName("FrameDetail");
    panel->setFixedSize(Px(kWindowWidth), Px(kFrameViewHeight));
    panel->setAutoFillBackground(true);
    QPalette grey = panel->palette();
    grey.setColor(QPalette::Window, ToColor(kWindowGrey));
    panel->setPalette(grey);
    detail_ = std::make_unique<FrameView>(panel, false);
    scroll->setWidget(panel);
    // Leaves room for the horizontal bar under the panel, so that the bar, when a narrow window
    // brings it up, does not hide the lower edge and call up a vertical one too.
    scroll->setFixedHeight(Px(kFrameViewHeight) + 4 +
                           scroll->horizontalScrollBar()->sizeHint().height());
    leftLayout->addWidget(scroll);

    auto* right = new QSplitter(Qt::Vertical, split);
    auto* plotBox = new QWidget(right);
    auto* plotLayout = new QVBoxLayout(plotBox);
    plotLayout->setContentsMargins(4, 4, 4, 4);
    auto* tools = new QHBoxLayout;
    auto* whole = new QPushButton("&Whole Range", plotBox);
    whole->setObjectName("WholeRange");
    separate_ = new QCheckBox("&Separate axes", plotBox);
    separate_->setObjectName("SeparateAxes");
    readout_ = new QLabel(plotBox);
    readout_->setObjectName("Readout");
    readout_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    tools->addWidget(whole);
    tools->addWidget(separate_);
    tools->addWidget(readout_, 1);
    plotLayout->addLayout(tools);
    plot_ = new TelemetryPlot(plotBox);
    plot_->setObjectName("TelemetryPlot");
    plot_->setToolTip("Wheel: zoom   Drag: pan   Shift+drag: zoom to a span");
    plotLayout->addWidget(plot_, 1);
    lists_ = new QTabWidget(right);
    lists_->setObjectName("Lists");
    channels_ = new QTreeWidget(lists_);
    channels_->setObjectName("ChannelList");
    channels_->setRootIsDecorated(false);
    channels_->setUniformRowHeights(true);
    channels_->setHeaderLabels({"Channel", "Unit", "Count", "Min", "Max", "Last"});
    // Indexed by ChannelColumn, like the header labels above; all three must keep the same order.
    const int channelWidths[] = {170, 40, 60, 90, 90, 90};
    for (int c = kName; c <= kLast; ++c) channels_->setColumnWidth(c, channelWidths[c]);
    alarms_ = new QTreeWidget(lists_);
    alarms_->setObjectName("AlarmList");
    alarms_->setRootIsDecorated(false);
    alarms_->setUniformRowHeights(true);
    alarms_->setHeaderLabels(
        {"Raised (UTC)", "Name", "Level", "Value", "Limit", "Highest", "Cleared"});
    const int alarmWidths[] = {160, 130, 55, 95, 60, 60, 160};
    for (int c = kAlarmTime; c <= kAlarmCleared; ++c) alarms_->setColumnWidth(c, alarmWidths[c]);
    // The tab order matters: FillAlarms writes the number of alarms into the title of tab 1, the
    // second one.
    lists_->addTab(channels_, "&Channels");
    lists_->addTab(alarms_, "&Alarms");
    right->setStretchFactor(0, 3);
    right->setStretchFactor(1, 2);
    right->setSizes({560, 320});
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({Px(kWindowWidth) + 30, 700});

    // A new filter may hide the frame on show, so the panel is brought into line with the table
    // right after.
    connect(filter_, &QLineEdit::textChanged, this, [this](const QString& text) {
        model_->SetFilter(text);
        ShowCurrentRow();
    });
    // Home is Whole Range wherever the focus is, the filter box included.
    filter_->installEventFilter(this);
    connect(table_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& index) { ShowRow(index); });
    // itemChanged fires for a new text or colour as well as for a tick. Code that fills the list
    // therefore blocks its signals, or each cell written would plot again.
    connect(channels_, &QTreeWidget::itemChanged, this, [this] { PlotChecked(); });
    // A row's position is taken as the index into data_->alarms, so this list must stay unsorted
    // and grow only at its end.
    connect(alarms_, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* item) {
        ChooseAlarm(static_cast<std::size_t>(alarms_->indexOfTopLevelItem(item)));
    });
    connect(whole, &QPushButton::clicked, plot_, &TelemetryPlot::ShowWholeRange);
    connect(separate_, &QCheckBox::toggled, plot_, &TelemetryPlot::SetSeparateAxes);
    connect(plot_, &TelemetryPlot::ReadoutChanged, readout_, &QLabel::setText);
    connect(plot_, &TelemetryPlot::RangeChanged, this, [this] { Load(Read::WhatTheRangeShows); });
    BuildMenus();
}

// Members are destroyed before the base class deletes the child widgets, so the FrameView in
// detail_ goes while the panel it was built on still exists.
ExplorerWindow::~ExplorerWindow() = default;

void ExplorerWindow::BuildMenus() {
    QMenu* file = menuBar()->addMenu("&File");
    file->addAction("Open &Archive…", this, &ExplorerWindow::AskArchive)
        ->setObjectName("MenuOpenArchive");
    file->addSeparator();
    file->addAction("Export Plot as &PNG…", this, [this] { AskExport(PlotFile::Png); });
    file->addAction("Export Plot as &SVG…", this, [this] { AskExport(PlotFile::Svg); });
    file->addAction("Export Plotted &Points as CSV…", this, [this] { AskExport(PlotFile::Csv); });
    file->addSeparator();
    file->addAction("&Close", QKeySequence::Close, this, &QWidget::close);
    QMenu* view = menuBar()->addMenu("&View");
    view->addAction("&Whole Range", QKeySequence(Qt::Key_Home), plot_,
                    &TelemetryPlot::ShowWholeRange);
    QAction* separate = view->addAction("&Separate Axes");
    separate->setCheckable(true);
    // The action and the check box each set the other. This does not go round in circles, because
    // setChecked emits nothing when the state is already the one asked for.
    connect(separate, &QAction::toggled, separate_, &QCheckBox::setChecked);
    connect(separate_, &QCheckBox::toggled, separate, &QAction::setChecked);
}

bool ExplorerWindow::eventFilter(QObject* watched, QEvent* event) {
    // The filter box would take Home for its cursor; here it is Whole Range, as elsewhere.
    if (watched == filter_ && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Home &&
        static_cast<QKeyEvent*>(event)->modifiers() == Qt::NoModifier) {
        // Returning true keeps the key from the box. Only the bare key is taken, so Shift+Home
        // still selects text there.
        plot_->ShowWholeRange();
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void ExplorerWindow::ShowTitle() {
    setWindowTitle(data_ && !data_->source.empty()
                       ? "Telemetry Explorer - " + QString::fromLocal8Bit(data_->source.c_str())
                       : "Telemetry Explorer");
}

// Brings the frame panel into line with the table after its rows have changed: the current row if
// there is one, else the first row, else an empty panel with the reason in its title.
void ExplorerWindow::ShowCurrentRow() {
    const QModelIndex current = table_->selectionModel()->currentIndex();
    if (current.isValid()) {
        ShowRow(current);
    } else if (model_->rowCount() > 0) {
        ChooseBeacon(model_->BeaconAt(0));
    } else {
        // Nothing left to show: no frame's values stand beside a filter that hides it.
        detail_->ShowNoFrames();
        detailTitle_->setText(data_ && !data_->beacons.empty() ? "No frame matches the filter"
                                                               : "No beacon frames");
    }
}

void ExplorerWindow::ShowData(std::shared_ptr<TelemetryData> data) {
    // An open store means that series are read on demand, and OpenArchive sets it before it calls
    // this. For a log it is dropped, which turns Load into a no-op.
    if (!data || !data->fromArchive) store_.reset();
    data_ = std::move(data);
    // Left empty so that PlotChecked takes the next plot for a first one and shows its whole
    // range.
    plotted_.clear();
    plot_->SetPasses(data_ ? &data_->passes : nullptr);
    plot_->SetSeries({});
    model_->SetData(data_.get());
    const bool archive = data_ && data_->fromArchive;
    table_->setColumnHidden(BeaconTableModel::kStation, !archive);
    table_->setColumnHidden(BeaconTableModel::kPass, !archive);
    ShowTitle();
    FillChannels();
    // Marks this state of the data as shown, so that Refresh returns at once until the generation
    // changes.
    shownGeneration_ = data_ ? data_->generation : 0;
    ShowCurrentRow();
    // The channels the user chose stay chosen for the next log or archive that has them.
    QStringList names;
    for (const QString& n : plottedNames_)
        if (data_ && data_->FindSeries(n.toStdString())) names << n;
    if (names.isEmpty() && data_ && data_->FindSeries("battery_voltage"))
        names << "battery_voltage";
    if (!names.isEmpty()) {
        const QStringList chosen = plottedNames_;
        // Needs the rows FillChannels made, since the series are ticked there by name.
        PlotSeries(names);
        // PlotChecked has just cut plottedNames_ down to what this data has. The user's own list
        // is put back: with A and B chosen and only A present, A is plotted, yet both are looked
        // for in the next log.
        if (!chosen.isEmpty()) plottedNames_ = chosen;
    }
    plot_->ShowWholeRange();
    table_->setFocus();
}

// Loads into locals and takes them over only when all of it has worked, so a failed open leaves
// the window on what it showed before, with the reason in the readout and in `error`. Each way out
// restores the cursor once.
bool ExplorerWindow::OpenArchive(const QString& location, QString* error) {
    try {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        // The leading :: reaches the free function, which this method's own name would hide.
        auto store = ::novarik::OpenArchive(location.toStdString(), ArchiveAccess::Read);
        auto data = std::make_shared<TelemetryData>();
        // The limits the archive's levels were judged by, else the window's.
        std::shared_ptr<const Limits> limits = limits_;
        if (auto stored = store->StoredLimits())
            limits = std::make_shared<Limits>(std::move(*stored));
        LoadArchive(*store, *data, std::move(limits));
        QApplication::restoreOverrideCursor();
        // Must come before ShowData, whose plotting already reads series through store_.
        store_ = std::move(store);
        ShowData(std::move(data));
        return true;
    } catch (const ArchiveError& e) {
        QApplication::restoreOverrideCursor();
        const QString why = QString::fromStdString(e.what());
        readout_->setText("not opened: " + why);
        if (error != nullptr) *error = why;
        return false;
    }
}

void ExplorerWindow::FillChannels() {
    const QSignalBlocker block(channels_);
    channels_->clear();
    // Counts the series that have a row. Back at zero, UpdateChannelRows lists them all again;
    // shownAlarms_ does the same for the alarms.
    shownSeries_ = 0;
    UpdateChannelRows();
    alarms_->clear();
    shownAlarms_ = 0;
    alarmsEnded_.clear();
    FillAlarms();
}

void ExplorerWindow::FillAlarms() {
    if (!data_) return;
    const char sep = format_.decimalSeparator;
    // What can change while an alarm lasts: its highest level, and its end.
    auto showEnd = [](QTreeWidgetItem* item, const Alarm& a) {
        item->setText(kAlarmHighest, QString::fromLatin1(LevelName(a.highest.level).data()));
        item->setToolTip(kAlarmHighest, QString::fromLatin1(LevelName(a.highest.level).data()) +
                                            " from " + IsoText(a.highest.time));
        item->setText(kAlarmCleared, a.clearedTime ? IsoText(*a.clearedTime)
                                     : a.passEnded ? QStringLiteral("open at the end of the pass")
                                                   : QString());
        // The whole row is tinted by the highest level so far, not by the one it was raised at, so
        // the colour can change while the alarm is open.
        for (int c = kAlarmTime; c <= kAlarmCleared; ++c)
            item->setBackground(c, Tint(a.highest.level));
    };
    // A live capture's alarms change after they were listed.
    for (std::size_t i = 0; i < shownAlarms_; ++i)
        if (!alarmsEnded_[i]) {
            showEnd(alarms_->topLevelItem(static_cast<int>(i)), data_->alarms[i]);
            // Set after the row was updated, so the end itself is still shown; from the next call
            // on the row is left alone.
            alarmsEnded_[i] = !data_->alarms[i].Open();
        }
    // Goes on from the first alarm not yet listed. Row, alarm and alarmsEnded_ flag share one
    // index, so each pass must add exactly one row and one flag.
    for (; shownAlarms_ < data_->alarms.size(); ++shownAlarms_) {
        const Alarm& a = data_->alarms[shownAlarms_];
        auto* item = new QTreeWidgetItem;
        // alarmStations, when filled, runs in step with the alarms and holds indices into
        // stations; the station then follows the name in brackets.
        QString name = QString::fromStdString(a.rule->name);
        if (!data_->alarmStations.empty())
            name += " (" +
                    QString::fromStdString(data_->stations[data_->alarmStations[shownAlarms_]]) +
                    ")";
        const QString unit =
            a.unit.empty()
                ? ""
                : " " + QString::fromLatin1(a.unit.data(), static_cast<qsizetype>(a.unit.size()));
        item->setText(kAlarmTime, IsoText(a.time));
        item->setText(kAlarmName, name);
        item->setText(kAlarmLevel, QString::fromLatin1(LevelName(a.level).data()));
        item->setText(kAlarmValue, NumberText(a.value, sep) + unit);
        item->setText(kAlarmLimit, NumberText(a.limit, sep));
        showEnd(item, a);
        alarmsEnded_.push_back(!a.Open());
        alarms_->addTopLevelItem(item);
    }
    lists_->setTabText(1, QStringLiteral("&Alarms (%1)").arg(data_->alarms.size()));
}

void ExplorerWindow::ChooseAlarm(std::size_t alarm) {
    // Also catches an item that is not in the list: indexOfTopLevelItem gives -1, which as a
    // std::size_t is larger than any count.
    if (!data_ || alarm >= data_->alarms.size()) return;
    const Alarm& a = data_->alarms[alarm];
    // The beacon frame at or after the value that raised it (a sample's frame has no row).
    const auto it =
        std::lower_bound(data_->beacons.begin(), data_->beacons.end(), a.time,
                         [](const ExplorerBeacon& b, std::uint32_t t) { return b.time < t; });
    // The search relies on beacons being in time order. With frames at 10:00:00 and 10:00:10, an
    // alarm at 10:00:05 picks the second. An alarm later than the last frame leaves the table
    // where it is.
    if (it != data_->beacons.end())
        ChooseBeacon(static_cast<std::size_t>(it - data_->beacons.begin()));
    // Its series around it, when the rule judges one.
    const LimitTarget& t = a.rule->target;
    // A rule on a status bit leaves the plotted series as they are. For a channel rule `name` is
    // empty and the channel number decides; for a beacon field only series without a channel are
    // compared, by name.
    if (t.kind != LimitTarget::StatusBit) {
        const std::string name = t.kind == LimitTarget::Channel
                                     ? std::string()
                                     : std::string(kBeaconFields[t.field].name);
        for (const ExplorerSeries& s : data_->series)
            if ((t.kind == LimitTarget::Channel && s.channel == t.channel) ||
                (!s.channel && s.name == name)) {
                PlotSeries({QString::fromStdString(s.name)});
                break;
            }
    }
    // An alarm not yet cleared is taken to last until its highest value. The plot gets 600 seconds
    // on either side: raised at 10:00:00 and cleared at 10:05:00, it shows 09:50:00 to 10:15:00.
    const double end = a.clearedTime ? *a.clearedTime : std::max(a.time, a.highest.time);
    plot_->ShowRange(a.time - 600.0, end + 600.0);
    alarms_->setCurrentItem(alarms_->topLevelItem(static_cast<int>(alarm)));
}

// Adds rows for new series and rewrites the figures in all rows. The ticks of rows already there
// are not touched, so the user's choice lasts while a log grows.
void ExplorerWindow::UpdateChannelRows() {
    if (!data_) return;
    const QSignalBlocker block(channels_);
    const char sep = format_.decimalSeparator;
    // New series get rows of their own, in listing order.
    for (; shownSeries_ < data_->series.size(); ++shownSeries_) {
        const ExplorerSeries& s = data_->series[shownSeries_];
        auto* item = new QTreeWidgetItem;
        item->setData(kName, kSeriesRole, static_cast<qulonglong>(shownSeries_));
        item->setText(kName, QString::fromStdString(s.name));
        item->setText(kUnit, QString::fromStdString(s.unit));
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(kName, Qt::Unchecked);
        // Finds the first row the new series belongs before. With battery_voltage, channel 3 and
        // channel 7 listed, channel 5 passes the first two and goes in at row 2. If no such row is
        // found, it goes to the end.
        int at = 0;
        while (
            at < channels_->topLevelItemCount() &&
            !ListedBefore(
                s,
                data_->series[channels_->topLevelItem(at)->data(kName, kSeriesRole).toULongLong()]))
            ++at;
        channels_->insertTopLevelItem(at, item);
    }
    for (int i = 0; i < channels_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = channels_->topLevelItem(i);
        const ExplorerSeries& s = data_->series[item->data(kName, kSeriesRole).toULongLong()];
        item->setText(kCount, QString::number(s.count));
        item->setText(kMin, NumberText(s.min, sep));
        item->setText(kMax, NumberText(s.max, sep));
        item->setText(kLast, NumberText(s.last, sep));
        for (int c : {kCount, kMin, kMax, kLast}) item->setTextAlignment(c, Qt::AlignRight);
        // The smallest, largest and last value in the colour of their level.
        if (const LimitRule* rule = data_->RuleOf(s)) {
            const std::pair<int, const std::optional<double>*> cells[] = {
                {kMin, &s.min}, {kMax, &s.max}, {kLast, &s.last}};
            for (const auto& [column, value] : cells) {
                const Level level = *value ? rule->Judge(**value) : Level::Ok;
                // Written even when the level is Ok: the last value may have come back from an
                // alarm level, and the empty brush then takes the old tint away.
                item->setBackground(column, level == Level::Ok ? QBrush() : QBrush(Tint(level)));
            }
        }
    }
}

// Ticks exactly the named channels and unticks the others, with signals blocked so that
// PlotChecked runs once at the end and not for each tick. A name without a row is passed over.
void ExplorerWindow::PlotSeries(const QStringList& names) {
    {
        const QSignalBlocker block(channels_);
        for (int i = 0; i < channels_->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = channels_->topLevelItem(i);
            item->setCheckState(kName,
                                names.contains(item->text(kName)) ? Qt::Checked : Qt::Unchecked);
        }
    }
    PlotChecked();
}

void ExplorerWindow::PlotChecked() {
    if (!data_) return;
    // Read before the list is emptied: if nothing was plotted until now there is no zoom to keep,
    // and the whole range is shown.
    const bool first = plotted_.empty();
    plotted_.clear();
    for (int i = 0; i < channels_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = channels_->topLevelItem(i);
        if (item->checkState(kName) == Qt::Checked)
            plotted_.push_back(item->data(kName, kSeriesRole).toULongLong());
    }
    // Names outlast the data while indices do not, so ShowData can look for the same channels in
    // the next log.
    plottedNames_.clear();
    for (std::size_t i : plotted_) plottedNames_ << QString::fromStdString(data_->series[i].name);
    // An archive's series is first read by the hour; every point only where the plot shows
    // that much (years of an archive draw at once, a pass is read whole).
    const bool whole = first || plot_->ShowsWholeRange();
    // For the whole range only hourly values are read at first, since the axes may still show some
    // other range. ShowPlotted and ShowWholeRange then set the new range, and the second Load asks
    // what that one needs.
    Load(whole ? Read::Hours : Read::WhatTheRangeShows);
    ShowPlotted();
    if (whole) plot_->ShowWholeRange();
    Load(Read::WhatTheRangeShows);
}

// Fetches what the plotted series lack for the detail wanted. EveryPoint always asks for all
// points and Hours never does; WhatTheRangeShows decides by the time range and the plot's width in
// pixels. Without a store, as for a log, there is nothing to fetch.
void ExplorerWindow::Load(Read what) {
    if (!store_ || !data_) return;
    const QCPRange range = plot_->TimeRange();
    const bool everyPoint = what == Read::EveryPoint ||
                            (what == Read::WhatTheRangeShows &&
                             NeedsEveryPoint(range.lower, range.upper, plot_->axisRect()->width()));
    // Asked at every step of a zoom: nothing to read is the common answer.
    std::vector<std::size_t> lacking;
    for (std::size_t i : plotted_) {
        const ExplorerSeries& s = data_->series[i];
        // A series marked loaded is not read again. One that has only its overview counts as
        // lacking just when every point is wanted, so a wide range asks nothing more of it.
        if (!s.loaded && (everyPoint || !s.overview)) lacking.push_back(i);
    }
    if (lacking.empty()) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    for (std::size_t i : lacking) {
        ExplorerSeries& s = data_->series[i];
        // Caught for each series on its own: one that cannot be read puts its reason in the
        // readout, and the others are still tried.
        try {
            if (everyPoint)
                LoadSeries(*store_, s);
            else
                LoadOverview(*store_, s);
        } catch (const ArchiveError& e) {
            readout_->setText(QString::fromStdString(e.what()));
        }
    }
    QApplication::restoreOverrideCursor();
    // The plot must be given the series again to show the points just read. After an hourly read
    // PlotChecked does this itself.
    if (everyPoint) ShowPlotted();
}

// Hands the plot bare pointers into data_->series, so it must run again whenever that vector has
// grown, as Refresh sees to. Series and rules run in step, with a null rule for a series that has
// none.
void ExplorerWindow::ShowPlotted() {
    std::vector<const ExplorerSeries*> shown;
    std::vector<const LimitRule*> rules;
    for (std::size_t i : plotted_) {
        shown.push_back(&data_->series[i]);
        rules.push_back(data_->RuleOf(data_->series[i]));
    }
    plot_->SetSeries(std::move(shown), std::move(rules));
}

// Takes in what was added to the data since the last call, while the row chosen, the ticks and the
// zoom are left to the user.
void ExplorerWindow::Refresh() {
    if (!data_ || data_->generation == shownGeneration_) return;
    shownGeneration_ = data_->generation;
    const bool hadRows = model_->rowCount() > 0;
    model_->Grow();
    // Zero means that no channel was listed before. Only then is the battery voltage plotted
    // unasked; someone who has unticked everything later on is left alone.
    const std::size_t before = shownSeries_;
    UpdateChannelRows();
    if (before == 0 && shownSeries_ > 0 && plotted_.empty() && data_->FindSeries("battery_voltage"))
        PlotSeries({"battery_voltage"});
    // New channels may have moved the series in memory; otherwise the plot only takes in
    // the new points.
    if (shownSeries_ != before) ShowPlotted();
    FillAlarms();
    plot_->Refresh();
    ShowTitle();
    // The shown frame's "of N" follows the frames that arrive.
    if (!hadRows && model_->rowCount() > 0)
        ChooseBeacon(model_->BeaconAt(0));
    else
        ShowCurrentRow();
}

void ExplorerWindow::ChooseBeacon(std::size_t beacon) {
    const int row = model_->RowOf(beacon);
    // A beacon the filter hides has no row, and the table and the panel then stay as they are.
    if (row < 0) return;
    const QModelIndex index = model_->index(row, 0);
    table_->selectionModel()->setCurrentIndex(
        index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    table_->scrollTo(index);
    // The selection model reports only a change of row. Without this call, choosing the row that
    // is already current would not bring the panel up to date.
    ShowRow(index);
}

void ExplorerWindow::ShowRow(const QModelIndex& index) {
    // BeaconAt does not check its row, so an invalid index must not get past this line.
    if (!index.isValid() || !data_) return;
    const std::size_t beacon = model_->BeaconAt(index.row());
    const ExplorerBeacon& b = data_->beacons[beacon];
    std::string characters, hexDump;
    const BeaconEntry e = data_->Entry(beacon, &characters, &hexDump);
    detail_->Show(e, hexDump, b.number, data_->beacons.size(), format_);
    detail_->SetBox(
        BoxName::Header,
        QString::fromLatin1(characters.data(), static_cast<qsizetype>(characters.size())));
    // The total is that of all frames in the data, not of the filtered rows: with 340 frames and 5
    // shown, the title still says "of 340".
    QString title = QStringLiteral("Frame #%1 of %2").arg(b.number).arg(data_->beacons.size());
    if (data_->fromArchive) {
        const ExplorerHearing& h = data_->hearings[b.heard];
        // Both texts go into a single arg call, which fills the places in one go; with two calls,
        // a "%2" inside the first text would be taken for a place.
        title += QStringLiteral("   heard by %1 (pass %2)")
                     .arg(QString::fromStdString(h.stations), QString::fromStdString(h.passes));
    }
    detailTitle_->setText(title);
}

// Makes the whole file in memory and then writes it. Returns an empty string when it was written,
// else a text for the user. Pictures show the plot as it stands.
QString ExplorerWindow::ExportPlot(PlotFile kind, const QString& path) {
    QByteArray bytes;
    switch (kind) {
        case PlotFile::Png:
            bytes = plot_->Png();
            break;
        case PlotFile::Svg:
            bytes = plot_->Svg();
            break;
        case PlotFile::Csv: {
            Load(Read::EveryPoint);  // the file holds every point of the range
            const std::string csv = plot_->PointsCsv();
            bytes = QByteArray(csv.data(), static_cast<qsizetype>(csv.size()));
            break;
        }
    }
    // Checked before the file is touched, so that a drawing that failed does not replace an
    // earlier file with an empty one.
    if (bytes.isEmpty()) return path + ": the plot could not be drawn";
    return QString::fromLocal8Bit(
        WriteWholeFile(QFile::encodeName(path).toStdString(),
                       std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())))
            .c_str());
}

void ExplorerWindow::AskArchive() {
    // An archive is a file or a PostgreSQL server.
    QMessageBox ask(QMessageBox::Question, "Open Archive", "Which archive?", QMessageBox::Cancel,
                    this);
    QPushButton* file = ask.addButton("SQLite &File…", QMessageBox::AcceptRole);
    QPushButton* server = ask.addButton("&PostgreSQL Server…", QMessageBox::AcceptRole);
    ask.setInformativeText(
        "A server is named by a libpq URI (postgresql://USER@HOST/DB) or a "
        "connection string (host=HOST dbname=DB); its password comes from "
        "~/.pgpass or PGPASSWORD.");
    ask.exec();
    // Stays empty after a Cancel, whether in the question or in the dialog that follows it.
    QString location;
    if (ask.clickedButton() == file) {
        location = QFileDialog::getOpenFileName(this, "Open Archive", QString(),
                                                "Archives (*.sqlite *.db);;All Files (*)");
    } else if (ask.clickedButton() == server) {
        location = QInputDialog::getText(this, "Open Archive",
                                         "PostgreSQL server:", QLineEdit::Normal, "postgresql://");
    }
    if (location.trimmed().isEmpty() || location.trimmed() == "postgresql://") return;
    QString error;
    if (!OpenArchive(location.trimmed(), &error)) ShowError("The archive was not opened", error);
}

void ExplorerWindow::ShowError(const QString& what, const QString& why) {
    // Not modal: the explorer goes on working, and the message stays until read.
    auto* box =
        new QMessageBox(QMessageBox::Warning, "Telemetry Explorer", what, QMessageBox::Ok, this);
    box->setObjectName("ExplorerError");
    box->setInformativeText(why);
    // No one keeps the pointer, so the box deletes itself once it is closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

QString ExplorerWindow::ProposedExportPath(PlotFile kind) const {
    // Beside the log, named after it; an archive's plot goes to the home folder.
    QString base = "plot";
    QString folder = QDir::homePath();
    if (data_ && !data_->fromArchive && !data_->source.empty()) {
        const QFileInfo log(QString::fromLocal8Bit(data_->source.c_str()));
        folder = log.isDir() ? log.absoluteFilePath() : log.absolutePath();
        // Everything from the first dot on is dropped: for a PNG, pass7.2.kiss proposes
        // pass7.plot.png beside it. A log that is a folder gets plot.png inside that folder.
        if (!log.isDir()) base = log.fileName().section('.', 0, 0) + ".plot";
    }
    return QDir(folder).filePath(base + ExportSuffix(kind));
}

QString ExplorerWindow::ExportSuffix(PlotFile kind) {
    return kind == PlotFile::Png ? ".png" : kind == PlotFile::Svg ? ".svg" : ".csv";
}

void ExplorerWindow::AskExport(PlotFile kind) {
    const char* filter = kind == PlotFile::Png   ? "PNG pictures (*.png)"
                         : kind == PlotFile::Svg ? "SVG drawings (*.svg)"
                                                 : "CSV files (*.csv)";
    QString path = QFileDialog::getSaveFileName(this, "Export", ProposedExportPath(kind), filter);
    // Empty after a cancel. Below, a PNG named `out` becomes out.png, while `out.v2` already has
    // an ending and keeps it.
    if (path.isEmpty()) return;
    // The kind chosen gives the name its ending when the user typed none.
    if (QFileInfo(path).suffix().isEmpty()) path += ExportSuffix(kind);
    const QString problem = ExportPlot(kind, path);
    readout_->setText(problem.isEmpty() ? "written: " + path : "not written: " + problem);
    if (!problem.isEmpty()) ShowError("The plot was not written", problem);
}

}  // namespace novarik::ui
