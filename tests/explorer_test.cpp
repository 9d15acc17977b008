// SPDX-License-Identifier: GPL-3.0-or-later
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTableView>
#include <QTreeWidget>
#include <QtTest/QtTest>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "run/decode_run.hpp"
#include "test_support.hpp"
#include "ui/beacon_table_model.hpp"
#include "ui/explorer_window.hpp"
#include "ui/frame_view.hpp"
#include "ui/main_window.hpp"
#include "ui/telemetry_plot.hpp"
#include "ui/voltage_chart.hpp"
#include "window_support.hpp"

namespace fs = std::filesystem;
using novarik::ui::ExplorerWindow;

namespace {

// The report's entry of one frame: "Key" -> "8C 00", ...
std::map<std::string, std::string> ReportEntry(const std::string& report, int frame) {
    // Yields an empty map when the frame isn't in the report, so a caller's at("Key") throws
    // instead of comparing against nothing.
    std::map<std::string, std::string> entry;
    // The blank after the number ends the match: looking for frame 150 must not stop at "Frame
    // #1500 ".
    const std::string head = "Frame #" + std::to_string(frame) + " ";
    std::size_t at = report.find(head);
    if (at == std::string::npos) return entry;
    // The report ends its lines with CR LF, so the head runs up to the carriage return. Without
    // one, find gives npos and substr takes the rest of the text.
    entry["head"] = report.substr(at, report.find('\r', at) - at);
    // The copy stops 2000 bytes after the head, which keeps the stream small for a long report. An
    // entry longer than that would lose its last keys.
    std::istringstream lines(report.substr(at, 2000));
    std::string line;
    // Two reads drop the head line, already kept under "head", and the line below it, so the loop
    // starts at the first key.
    std::getline(lines, line);
    std::getline(lines, line);
    // An entry ends at a line of at most two characters, such as the lone carriage return of a
    // blank line, or at the first line without " : ".
    while (std::getline(lines, line) && line.size() > 2) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The first " : " divides the line, so a value may contain another one. Blanks that pad
        // the key are cut off next: "Key   : 8C 00" is stored as "Key" with "8C 00".
        const std::size_t colon = line.find(" : ");
        if (colon == std::string::npos) break;
        std::string key = line.substr(0, colon);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        entry[key] = line.substr(colon + 3);
    }
    return entry;
}

// Limits that the generated passes cross: the battery low (field and channel) and a status bit.
constexpr const char* kCrossedLimits =
    "battery_voltage  12.35  -  12.30  -\n"
    "PCU_BAT_V        12.35  -  12.30  -  persist 2\n"
    "status2.4        yellow_when 1\n";

// The rows of a CSV file as cells by column name.
std::vector<std::map<std::string, std::string>> CsvRows(const std::string& text) {
    // Cells are cut at each comma with no regard for quotes, so this suits files whose cells hold
    // no commas. The first line supplies the names.
    std::vector<std::map<std::string, std::string>> rows;
    std::istringstream in(text);
    std::string line;
    std::vector<std::string> names;
    auto split = [](const std::string& l) {
        std::vector<std::string> cells;
        std::istringstream cellsIn(l);
        for (std::string c; std::getline(cellsIn, c, ',');) cells.push_back(c);
        // getline reports no empty cell after a final comma: "a,b," would give two cells. The
        // third is added here, so an empty last column still has its entry.
        if (!l.empty() && l.back() == ',') cells.emplace_back();
        return cells;
    };
    std::getline(in, line);
    names = split(line);
    while (std::getline(in, line)) {
        const auto cells = split(line);
        auto& row = rows.emplace_back();
        // Cells and names are paired up to the shorter of the two. A short row lacks its last
        // columns, and at() on one of them throws; surplus cells are dropped.
        for (std::size_t i = 0; i < names.size() && i < cells.size(); ++i) row[names[i]] = cells[i];
    }
    return rows;
}

}  // namespace

// Drives the telemetry explorer through a real main window and checks it against the text report,
// CSV exports and archives made by the command line tools. Qt Test runs the private slots in order
// of declaration, with init and cleanup around each test, so every test has its own window. The
// temporary folder and the generated log are shared by all tests, which is why each test gives its
// archives and exports names of their own.
class ExplorerTest : public QObject {
    Q_OBJECT

    novarik::test::TempDir dir_;
    // Day, month, year with points between them, and a point as the decimal separator. Box texts
    // are compared with the report as strings, so this format decides whether they match.
    const novarik::OutputFormat format_{{novarik::DateOrder::DayMonthYear, '.'}, '.'};
    std::unique_ptr<novarik::ui::MainWindow> window_;
    std::string log_;  // 30 passes

    // There are two waits because opening the log and showing the explorer can each leave a run
    // going. The result is null if either wait fails; otherwise the explorer's data is complete
    // and can be read at once.
    ExplorerWindow* OpenExplorerOnLog() {
        window_->OpenLog(QString::fromStdString(log_));
        if (!novarik::test::WaitForRun(*window_)) return nullptr;
        ExplorerWindow* explorer = window_->ShowTelemetryExplorer();
        return novarik::test::WaitForRun(*window_) ? explorer : nullptr;
    }
    // The boxes are found by object name, so Box(4) is the child called "Text4". The result is
    // null if there is no such child.
    QLineEdit* Box(int n) const {
        return window_->findChild<QLineEdit*>(QStringLiteral("Text%1").arg(n));
    }
    // Measures with the box's own font. With 100 pixels inside the frame, 96 are left for text: a
    // text of 96 fits, one of 97 logs a warning and fails.
    static bool Fits(const QLineEdit* box, const QString& text) {
        const int room = box->contentsRect().width() - 4;  // the padding
        const int needed = QFontMetrics(box->font()).horizontalAdvance(text);
        if (needed > room) qWarning("%s needs %d pixels, has %d", qPrintable(text), needed, room);
        return needed <= room;
    }
    // Pictures taken on a display server are the artifacts; offscreen ones go beside them.
    void SaveArtifact(QWidget* w, const char* name) {
        // Pending layout and paint events are handled first, so the picture shows the state that
        // the test has just set up.
        QApplication::processEvents();
        const QString folder = QString(NOVARIK_ARTIFACTS) +
                               (QGuiApplication::platformName() == "xcb" ? "" : "/offscreen");
        fs::create_directories(folder.toStdString());
        // In a helper, a failing QVERIFY records the failure and returns from the helper alone;
        // the calling test goes on to its next step.
        QVERIFY(w->grab().save(folder + "/" + name));
    }

  private slots:
    void initTestCase() {
        // A fixed style makes frames and paddings independent of the desktop's theme. The text
        // width checks and the pictures depend on this.
        QApplication::setStyle("Fusion");
        log_ = dir_ / "passes.kss";
        // The fixed seed makes each run generate the same passes. Tests rely on it for frame
        // numbers, dates such as 2026-03-16 and the count of 30 passes.
        QCOMPARE(
            novarik::test::Exec({NOVARIK_SAMPLE_PASS, "--seed", "3", "--passes", "30", log_}, dir_)
                .status,
            0);
    }
    // A new window for each test, so no filter, plot or sort order carries over from the one
    // before.
    void init() {
        window_ = std::make_unique<novarik::ui::MainWindow>(format_);
        window_->show();
    }
    // Pointers to the explorer, its plot or its data must not be kept beyond a test, since the
    // window goes away here.
    void cleanup() { window_.reset(); }

    void showsEveryFrameAndChosenFramesValues() {
        ExplorerWindow* explorer = OpenExplorerOnLog();
        // It opens within the screen it is on, whatever that screen's size (offscreen: small).
        const QSize room = explorer->screen()->availableGeometry().size();
        QVERIFY2(explorer->width() <= room.width() && explorer->height() <= room.height(),
                 qPrintable(QStringLiteral("%1x%2 on %3x%4")
                                .arg(explorer->width())
                                .arg(explorer->height())
                                .arg(room.width())
                                .arg(room.height())));
        const std::string report = novarik::test::ReadFile(dir_ / "passes.txt");
        std::size_t frames = 0;
        // The newline in the pattern counts frame heads at the start of a line only. Stepping by
        // one after each hit keeps find from returning the same position again.
        for (std::size_t at = 0; (at = report.find("\nFrame #", at)) != std::string::npos; ++at)
            ++frames;
        QVERIFY(frames > 1500);
        QCOMPARE(static_cast<std::size_t>(explorer->Table()->rowCount()), frames);
        // A log opened by itself needs no station column; the archive tests check that it appears
        // with two stations.
        QVERIFY(explorer->TableView()->isColumnHidden(novarik::ui::BeaconTableModel::kStation));

        // Beacons are counted from 0 and the report's frames from 1, so index 1499 is frame 1500.
        explorer->ChooseBeacon(1499);
        const auto entry = ReportEntry(report, 1500);
        const novarik::ui::FrameView& view = explorer->Detail();
        using B = novarik::ui::BoxName;
        auto box = [&](B name) { return view.Box(name)->text().toStdString(); };
        QCOMPARE(box(B::Key), entry.at("Key"));
        QCOMPARE(box(B::Status1), entry.at("Statusbits [1]"));
        QCOMPARE(box(B::Status2), entry.at("Statusbits [2]"));
        QCOMPARE(box(B::RamBank), entry.at("choosen RAM"));
        QCOMPARE(box(B::StartDataSegment), entry.at("Start Datasegment"));
        QCOMPARE(box(B::PowerState), entry.at("Power State"));
        // The current and voltage boxes hold the bare number while the report writes the unit as
        // well, so the unit is added before comparing.
        QCOMPARE(box(B::PowerCurrent) + " A", entry.at("Power Current"));
        QCOMPARE(box(B::BatteryVoltage) + " V", entry.at("Power VBattery"));
        QCOMPARE(box(B::AhCounter), entry.at("Power AH Counter"));
        QCOMPARE(box(B::Header), entry.at("ASCII Header"));
        // Three characters for each byte make 66 for the 22 bytes.
        QCOMPARE(box(B::HexDump).size(), std::size_t{22 * 3});  // the layout's 22 bytes
        // The same time, in the window's date order.
        QCOMPARE(box(B::Time).substr(11, 8), entry.at("head").substr(27, 8));
        QVERIFY(explorer->findChild<QLabel*>("DetailTitle")->text().startsWith("Frame #1500 of"));

        // Sorting by voltage and filtering keep each row's frame.
        explorer->Table()->sort(novarik::ui::BeaconTableModel::kVoltage, Qt::DescendingOrder);
        const auto& beacons = explorer->Data()->beacons;
        // Neighbouring rows may be equal, so the check is "not less". BeaconAt turns a row into an
        // index of the unsorted data, which sorting leaves in place.
        for (int r = 1; r < explorer->Table()->rowCount(); ++r)
            QVERIFY(beacons[explorer->Table()->BeaconAt(r - 1)].voltageRaw >=
                    beacons[explorer->Table()->BeaconAt(r)].voltageRaw);
        // The filter is applied on top of the sort and matches the text of a minute. It must leave
        // a few rows, with frame 1500 among them.
        explorer->findChild<QLineEdit*>("BeaconFilter")->setText("2026-03-16 03:19");
        QVERIFY(explorer->Table()->rowCount() > 0);
        QVERIFY(explorer->Table()->rowCount() < 10);
        // RowOf is the reverse of BeaconAt; a result of 0 or more means that the beacon still has
        // a row after sorting and filtering.
        QVERIFY(explorer->Table()->RowOf(1499) >= 0);
    }

    void plotBreaksBetweenPassesZoomsAndComesBack() {
        ExplorerWindow* explorer = OpenExplorerOnLog();
        novarik::ui::TelemetryPlot* plot = explorer->Plot();
        const auto& passes = explorer->Data()->passes;
        QCOMPARE(passes.size(), std::size_t{30});
        // Battery voltage is plotted at first: one drawn line per pass.
        QCOMPARE(plot->graphCount(), 1);
        // The line is broken between passes, so 30 passes give 30 segments. One segment would mean
        // that the gaps were bridged.
        QCOMPARE(plot->DrawnSegments(0), 30);
        // Kept as a copy, to compare with the range after the zoom has been undone.
        const QCPRange whole = plot->TimeRange();

        // Times are in seconds, so the pass gets a minute of margin on each side. That is too
        // little to reach its neighbours, which leaves one segment in view.
        plot->ShowRange(passes[7].start - 60.0, passes[7].end + 60.0);
        QCOMPARE(plot->DrawnSegments(0), 1);
        QVERIFY(!plot->ShowsWholeRange());
        explorer->findChild<QPushButton*>("WholeRange")->click();
        QCOMPARE(plot->TimeRange().lower, whole.lower);
        QCOMPARE(plot->TimeRange().upper, whole.upper);
        QCOMPARE(plot->DrawnSegments(0), 30);

        // The wheel zooms in around the pointer.
        const QPoint centre = plot->axisRect()->rect().center();
        // An angle of 120 is one notch of a usual mouse wheel, and positive means turned away from
        // the user.
        QWheelEvent wheel(centre, plot->mapToGlobal(centre), {}, QPoint(0, 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(plot, &wheel);
        QVERIFY(plot->TimeRange().size() < whole.size());

        // Shift and a drag zoom to the span drawn (the time only); a plain drag pans.
        plot->ShowWholeRange();
        // The height of the value axis before the drag, to show afterwards that the zoom was in
        // time only.
        const double values = plot->yAxis->range().size();
        const QRect area = plot->axisRect()->rect();
        // The drag covers a quarter of the plot's width but just 20 pixels of its height. A zoom
        // to the whole rectangle would thus squeeze the value axis to a sliver, which the check on
        // its size would notice.
        const QPoint from(area.left() + area.width() / 4, area.center().y());
        const QPoint to(area.left() + area.width() / 2, area.center().y() + 20);
        // Taken before the drag: once the plot has zoomed, the same pixels stand for other times.
        const double spanFrom = plot->xAxis->pixelToCoord(from.x());
        const double spanTo = plot->xAxis->pixelToCoord(to.x());
        QTest::mousePress(plot, Qt::LeftButton, Qt::ShiftModifier, from);
        // The move is built by hand because QTest::mouseMove takes neither a held button nor a
        // modifier, and the plot has to see both during the drag.
        QMouseEvent move(QEvent::MouseMove, to, plot->mapToGlobal(to), Qt::NoButton, Qt::LeftButton,
                         Qt::ShiftModifier);
        QApplication::sendEvent(plot, &move);
        QTest::mouseRelease(plot, Qt::LeftButton, Qt::ShiftModifier, to);
        // The tolerance is relative. Times are seconds since 1970, about 1.77e9, so 1e-6 of that
        // allows some 1770 seconds, or half an hour, on an axis that spans days.
        QVERIFY(std::abs(plot->TimeRange().lower - spanFrom) < 1e-6 * spanFrom);
        QVERIFY(std::abs(plot->TimeRange().upper - spanTo) < 1e-6 * spanTo);
        // A quarter, rather than equality, leaves the plot free to fit the value axis to the
        // points now in view.
        QVERIFY2(plot->yAxis->range().size() > values / 4,
                 qPrintable(QString::number(plot->yAxis->range().size())));
        const QCPRange zoomed = plot->TimeRange();
        // The plain drag goes back from right to left, which pulls later times into view: the
        // lower end must rise while the width stays the same to within a second.
        QTest::mousePress(plot, Qt::LeftButton, Qt::NoModifier, to);
        QMouseEvent pan(QEvent::MouseMove, from, plot->mapToGlobal(from), Qt::NoButton,
                        Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(plot, &pan);
        QTest::mouseRelease(plot, Qt::LeftButton, Qt::NoModifier, from);
        QVERIFY(plot->TimeRange().lower > zoomed.lower);
        QVERIFY(std::abs(plot->TimeRange().size() - zoomed.size()) < 1.0);

        // Two channels on separate axes; the crosshair reads out both.
        explorer->PlotSeries({"battery_voltage", "PCU_BAT_V"});
        explorer->findChild<QCheckBox*>("SeparateAxes")->setChecked(true);
        QCOMPARE(plot->graphCount(), 2);
        // Separate axes mean a value axis for each graph; sharing one would flatten the series
        // with the smaller spread.
        QVERIFY(plot->graph(0)->valueAxis() != plot->graph(1)->valueAxis());
        // Places the crosshair by time and value instead of pixels, 30 seconds into the fourth
        // pass, where both channels have points.
        plot->PointAt(passes[3].start + 30.0, 12.5);
        QVERIFY2(
            plot->Readout().contains("battery_voltage") && plot->Readout().contains("PCU_BAT_V"),
            qPrintable(plot->Readout()));
        QVERIFY(plot->Readout().contains("UTC"));
        // The label under its own name must repeat the plot's readout, so the two are compared as
        // whole strings.
        QCOMPARE(explorer->findChild<QLabel*>("Readout")->text(), plot->Readout());
    }

    void exportsWhatThePlotShows() {
        ExplorerWindow* explorer = OpenExplorerOnLog();
        novarik::ui::TelemetryPlot* plot = explorer->Plot();
        const auto& passes = explorer->Data()->passes;
        explorer->PlotSeries({"battery_voltage", "PCU_BAT_V"});
        // Three passes with a minute of margin. The range leaves out most of the log, so a CSV
        // that ignored it would have too many rows.
        plot->ShowRange(passes[2].start - 60.0, passes[4].end + 60.0);
        const QString png = QString::fromStdString(dir_ / "plot.png");
        const QString svg = QString::fromStdString(dir_ / "plot.svg");
        const QString csv = QString::fromStdString(dir_ / "plot.csv");
        // ExportPlot returns the error as text, and an empty text means success.
        QCOMPARE(explorer->ExportPlot(ExplorerWindow::PlotFile::Png, png), QString());
        QCOMPARE(explorer->ExportPlot(ExplorerWindow::PlotFile::Svg, svg), QString());
        QCOMPARE(explorer->ExportPlot(ExplorerWindow::PlotFile::Csv, csv), QString());
        // The picture has one pixel for each pixel of the plot widget.
        QCOMPARE(QImage(png).size(), plot->size());
        QVERIFY(novarik::test::ReadFile(svg.toStdString()).find("<svg") != std::string::npos);

        // Every row is a point of a shown series inside the shown range, and every such point
        // has its row.
        std::istringstream rows(novarik::test::ReadFile(csv.toStdString()));
        std::string line;
        std::getline(rows, line);
        QCOMPARE(line, std::string("time,name,value,unit"));
        // The points are counted from the data itself, with both ends of the range included.
        // Checking each row and then comparing the counts shows that nothing is missing and
        // nothing is added.
        std::size_t expected = 0;
        for (const char* name : {"battery_voltage", "PCU_BAT_V"}) {
            const auto* s = explorer->Data()->FindSeries(name);
            for (std::size_t i = 0; i < s->times.size(); ++i)
                if (s->times[i] >= plot->TimeRange().lower &&
                    s->times[i] <= plot->TimeRange().upper)
                    ++expected;
        }
        std::size_t count = 0;
        while (std::getline(rows, line)) {
            ++count;
            const QStringList cells = QString::fromStdString(line).split(',');
            QCOMPARE(cells.size(), 4);
            const QDateTime t = QDateTime::fromString(cells[0], Qt::ISODate);
            QVERIFY(t.isValid());
            const auto* s = explorer->Data()->FindSeries(cells[1].toStdString());
            QVERIFY(s != nullptr);
            // The binary search needs the series' times in ascending order. Times are whole
            // seconds and several points can share one, so the loop below tries each point of the
            // time found.
            const auto at = std::lower_bound(s->times.begin(), s->times.end(),
                                             static_cast<std::uint32_t>(t.toSecsSinceEpoch()));
            QVERIFY(at != s->times.end());
            bool found = false;
            // Written to 12 significant digits.
            for (auto it = at; it != s->times.end() && *it == *at; ++it) {
                const double v = s->values[static_cast<std::size_t>(it - s->times.begin())];
                // For a value near 12.3, rounding to 12 digits is off by at most 5e-11, and the
                // relative tolerance allows about 1.2e-10. A value of 0 has to match exactly.
                found = found || std::abs(v - cells[2].toDouble()) <= 1e-11 * std::abs(v);
            }
            QVERIFY(found);
            QCOMPARE(cells[3].toStdString(), s->unit);
        }
        // Keeps the comparison of counts from succeeding on an empty or nearly empty export.
        QVERIFY(count > 100);
        QCOMPARE(count, expected);

        // A link planted at the name is replaced, its target left alone.
        novarik::test::WriteFile(dir_ / "target.txt", std::string("keep"));
        fs::create_symlink(dir_ / "target.txt", dir_ / "link.csv");
        QCOMPARE(explorer->ExportPlot(ExplorerWindow::PlotFile::Csv,
                                      QString::fromStdString(dir_ / "link.csv")),
                 QString());
        QCOMPARE(novarik::test::ReadFile(dir_ / "target.txt"), std::string("keep"));
        QVERIFY(!fs::is_symlink(dir_ / "link.csv"));
        // The folder "none" doesn't exist, so the export has to fail and its message has to name
        // the path.
        const QString refused = explorer->ExportPlot(
            ExplorerWindow::PlotFile::Png, QString::fromStdString(dir_ / "none/plot.png"));
        QVERIFY2(refused.contains("none/plot.png"), qPrintable(refused));
    }

    void archiveOfTwoStationsShowsBoth() {
        const std::string archive = dir_ / "two.sqlite";
        const std::string other = dir_ / "other.kss";
        // A first pass of 31 keeps these three passes apart in time from the 30 of the shared log.
        // The plot therefore has 30 + 3 = 33 segments to draw.
        QCOMPARE(novarik::test::Exec({NOVARIK_SAMPLE_PASS, "--seed", "4", "--passes", "3",
                                      "--first-pass", "31", other},
                                     dir_)
                     .status,
                 0);
        // OK1BBB is imported first although DL0AAA comes first by name. Only with this order can
        // the sorting check below tell names from order of arrival.
        for (const auto& [station, log] :
             {std::pair<std::string, std::string>{"OK1BBB", log_}, {"DL0AAA", other}})
            QCOMPARE(
                novarik::test::Exec(
                    {NOVARIK_CLI, "import", "--archive", archive, "--station", station, log}, dir_)
                    .status,
                0);
        // No wait follows: the data must be there when the call returns. The result is an error
        // text, empty on success.
        const QString error = window_->ShowArchiveInExplorer(QString::fromStdString(archive));
        QCOMPARE(error, QString());
        ExplorerWindow* explorer = window_->Explorer();
        const auto* data = explorer->Data();
        QCOMPARE(data->stations.size(), std::size_t{2});
        std::map<std::string, int> passes;
        // A pass holds the index of its station, which leads to the name that the passes are
        // counted under.
        for (const auto& p : data->passes) ++passes[data->stations[p.station]];
        QCOMPARE(passes["OK1BBB"], 30);
        QCOMPARE(passes["DL0AAA"], 3);
        QVERIFY(!explorer->TableView()->isColumnHidden(novarik::ui::BeaconTableModel::kStation));
        QCOMPARE(explorer->Plot()->DrawnSegments(0), 33);
        // Sorted by station: by name, whatever order the archive met them in.
        explorer->Table()->sort(novarik::ui::BeaconTableModel::kStation, Qt::AscendingOrder);
        QCOMPARE(explorer->Table()
                     ->data(explorer->Table()->index(0, novarik::ui::BeaconTableModel::kStation))
                     .toString(),
                 QString("DL0AAA"));
        explorer->findChild<QLineEdit*>("BeaconFilter")->setText("DL0AAA");
        QVERIFY(explorer->Table()->rowCount() > 0);
        for (int r = 0; r < explorer->Table()->rowCount(); ++r)
            QCOMPARE(
                explorer->Table()
                    ->data(explorer->Table()->index(r, novarik::ui::BeaconTableModel::kStation))
                    .toString(),
                QString("DL0AAA"));
        // A channel is read from the archive when it is first plotted.
        explorer->PlotSeries({"PCU_BAT_V"});
        const auto* volts = data->FindSeries("PCU_BAT_V");
        QVERIFY(volts->count > 600);
        // The series knows its number of points before it is read, so equal sizes show that all of
        // them were loaded.
        QCOMPARE(volts->times.size(), volts->count);

        QString refused;
        QVERIFY(!explorer->OpenArchive(QString::fromStdString(dir_ / "missing.sqlite"), &refused));
        QVERIFY2(refused.contains("missing.sqlite"), qPrintable(refused));
        // Compares the pointers: a failed open must leave the archive shown before in place, not
        // an empty one.
        QCOMPARE(explorer->Data(), data);
    }

    // Years of an archive are drawn from each hour's points; a pass zoomed into, or a CSV of
    // the plot, reads every point.
    void archiveOfYearsDrawsFromHoursUntilZoomedIn() {
        const std::string archive = dir_ / "years.sqlite";
        // First passes 0 and 20000 give two stretches of three passes with a very long gap between
        // them. The whole range is then far too wide to need every point.
        for (const char* first : {"0", "20000"}) {
            const std::string log = dir_ / (std::string("years-") + first + ".kss");
            QCOMPARE(novarik::test::Exec({NOVARIK_SAMPLE_PASS, "--seed", "5", "--passes", "3",
                                          "--first-pass", first, log},
                                         dir_)
                         .status,
                     0);
            QCOMPARE(
                novarik::test::Exec(
                    {NOVARIK_CLI, "import", "--archive", archive, "--station", "DL0AAA", log}, dir_)
                    .status,
                0);
        }
        QCOMPARE(window_->ShowArchiveInExplorer(QString::fromStdString(archive)), QString());
        ExplorerWindow* explorer = window_->Explorer();
        const auto* data = explorer->Data();
        explorer->PlotSeries({"PCU_BAT_V"});
        // The pointer is kept while the plot zooms. Its loaded flag and its points change in the
        // same object, so reading through it later shows the new state.
        const auto* volts = data->FindSeries("PCU_BAT_V");
        QVERIFY(!volts->loaded);
        QVERIFY(volts->overview);
        QVERIFY(!volts->times.empty());
        QVERIFY(volts->times.size() < volts->count / 4);
        // Drawn from hours, the three passes of a stretch run together, so six passes make two
        // segments, one for each stretch.
        QCOMPARE(explorer->Plot()->DrawnSegments(0), 2);
        SaveArtifact(explorer, "explorer-years.png");
        // Copies, because reading every point replaces the contents of these vectors.
        const std::vector<std::uint32_t> hourTimes = volts->times;
        const std::vector<double> hourValues = volts->values;
        // An hour's points have to keep the extremes. If they were averages, a short dip or peak
        // would vanish from the wide view and these comparisons would fail.
        QCOMPARE(*std::min_element(hourValues.begin(), hourValues.end()), *volts->min);
        QCOMPARE(*std::max_element(hourValues.begin(), hourValues.end()), *volts->max);

        // The second stretch's first pass, a few minutes wide: every point is read.
        explorer->Plot()->ShowRange(data->passes[3].start - 60.0, data->passes[3].end + 60.0);
        QVERIFY(volts->loaded);
        QCOMPARE(volts->times.size(), volts->count);
        QVERIFY(explorer->Plot()->DrawnSegments(0) >= 1);
        // Each hour's points are points of the series.
        std::set<std::pair<std::uint32_t, double>> every;
        // Time and value go in as a pair and are compared exactly. An hour's point with a rounded
        // value or a shifted time would not be found.
        for (std::size_t i = 0; i < volts->times.size(); ++i)
            every.emplace(volts->times[i], volts->values[i]);
        for (std::size_t i = 0; i < hourTimes.size(); ++i)
            QVERIFY(every.count({hourTimes[i], hourValues[i]}) == 1);

        // A CSV of the whole range holds every point, though the plot drew hours.
        explorer->Plot()->ShowWholeRange();
        explorer->PlotSeries({"battery_voltage"});
        const auto* battery = data->FindSeries("battery_voltage");
        // The series must not be loaded yet, or the check after the export would prove nothing
        // about what the export reads.
        QVERIFY(!battery->loaded);
        const std::string csv = dir_ / "years.csv";
        QCOMPARE(explorer->ExportPlot(ExplorerWindow::PlotFile::Csv, QString::fromStdString(csv)),
                 QString());
        QVERIFY(battery->loaded);
        const std::string text = novarik::test::ReadFile(csv);
        // Each point has a line and so does the header: 500 points would give 501 newlines.
        QCOMPARE(static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')),
                 battery->count + 1);
    }

    // A frame heard by two stations names both, each with its pass; filtering on either finds
    // it.
    void archiveSharedFramesNameEveryStation() {
        const std::string archive = dir_ / "shared.sqlite";
        // The same file is imported under both stations, so each frame in it has been heard twice.
        const std::string sample = std::string(NOVARIK_EXAMPLES) + "/sample-pass.kss";
        for (const char* station : {"DL0ABC", "OK1XYZ"})
            QCOMPARE(novarik::test::Exec({NOVARIK_CLI, "import", "--archive", archive, "--station",
                                          station, sample},
                                         dir_)
                         .status,
                     0);
        QCOMPARE(window_->ShowArchiveInExplorer(QString::fromStdString(archive)), QString());
        ExplorerWindow* explorer = window_->Explorer();
        auto* table = explorer->Table();
        using M = novarik::ui::BeaconTableModel;
        // The sample's 57 frames appear once each; rows per station would make 114.
        QCOMPARE(table->rowCount(), 57);
        for (int r = 0; r < table->rowCount(); ++r) {
            QCOMPARE(table->data(table->index(r, M::kStation)).toString(),
                     QString("DL0ABC, OK1XYZ"));
            // Each station's pass, numbered as the passes of the archive.
            QCOMPARE(table->data(table->index(r, M::kPass)).toString(), QString("1, 2"));
        }
        // The second text is in lower case, so this also checks that the filter ignores case.
        for (const char* station : {"OK1XYZ", "dl0abc"}) {
            explorer->findChild<QLineEdit*>("BeaconFilter")->setText(station);
            QCOMPARE(table->rowCount(), 57);
        }
        QVERIFY2(explorer->findChild<QLabel*>("DetailTitle")
                     ->text()
                     .contains("heard by DL0ABC, OK1XYZ (pass 1, 2)"),
                 qPrintable(explorer->findChild<QLabel*>("DetailTitle")->text()));
        // The filter is removed before a beacon is chosen by index, so that the picture shows the
        // whole table.
        explorer->findChild<QLineEdit*>("BeaconFilter")->clear();
        explorer->ChooseBeacon(1);
        SaveArtifact(explorer, "explorer-two-stations.png");
        // A filter that hides every frame leaves no frame's values in the panel.
        explorer->findChild<QLineEdit*>("BeaconFilter")->setText("NOBODY");
        // With no row left, the title and the header box must say so, rather than keep the frame
        // shown before.
        QCOMPARE(table->rowCount(), 0);
        QCOMPARE(explorer->findChild<QLabel*>("DetailTitle")->text(),
                 QString("No frame matches the filter"));
        QCOMPARE(explorer->Detail().Box(novarik::ui::BoxName::Header)->text(),
                 QString("*** no beacon frames ***"));
    }

    // What the user set up in the explorer stays for the session; Home shows everything again
    // wherever the focus is; the time axis reads ISO dates.
    void choicesStayAndKeysWork() {
        ExplorerWindow* explorer = OpenExplorerOnLog();
        explorer->PlotSeries({"PCU_BAT_V", "TMP_BAT"});
        explorer->findChild<QCheckBox*>("SeparateAxes")->setChecked(true);
        // Sorted through the view, not the model, because the header's sort indicator moves with
        // the view and is checked after reopening.
        explorer->TableView()->sortByColumn(novarik::ui::BeaconTableModel::kVoltage,
                                            Qt::DescendingOrder);
        // Closing only hides the explorer: showing it again must return the same object, which is
        // how the choices survive.
        explorer->close();
        QCOMPARE(window_->ShowTelemetryExplorer(), explorer);
        QCOMPARE(explorer->Plot()->graphCount(), 2);
        QVERIFY(explorer->findChild<QCheckBox*>("SeparateAxes")->isChecked());
        QCOMPARE(explorer->TableView()->horizontalHeader()->sortIndicatorSection(),
                 int(novarik::ui::BeaconTableModel::kVoltage));

        novarik::ui::TelemetryPlot* plot = explorer->Plot();
        plot->ShowWholeRange();
        // One label beginning with a date from 10 to 19 March 2026 is enough, as the other ticks
        // may show other texts.
        bool iso = false;
        for (const QString& label : plot->xAxis->tickVectorLabels())
            iso = iso || label.startsWith("2026-03-1");
        QVERIFY2(iso, qPrintable(plot->xAxis->tickVectorLabels().join(" | ")));
        const auto& passes = explorer->Data()->passes;
        plot->ShowRange(passes[3].start, passes[3].end);
        QVERIFY(!plot->ShowsWholeRange());
        auto* filter = explorer->findChild<QLineEdit*>("BeaconFilter");
        // Keyboard focus needs an active window, so the test waits for that. The key then goes to
        // the filter box, where Home would normally move the cursor, and still has to reset the
        // plot.
        explorer->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(explorer));
        filter->setFocus();
        QTest::keyClick(filter, Qt::Key_Home);
        QVERIFY(plot->ShowsWholeRange());
    }

    // Texts of the main window that were cut off.
    void mainWindowTextsFit() {
        // These are long texts that the boxes may have to show, measured without having to produce
        // each one in the window.
        QVERIFY(Fits(Box(2), "#100/4503576"));
        QVERIFY(Fits(Box(3), "*** no beacon frames ***"));
        QVERIFY(Fits(Box(6), "16384.75"));
        QVERIFY(Fits(Box(10), "65535"));
        // The ampersand marks the letter that opens a menu with Alt, so each menu must have one.
        for (const QAction* menu : window_->menuBar()->actions())
            QVERIFY2(menu->text().contains('&'), qPrintable(menu->text()));

        // The empty chart has no titles or ticks standing about.
        const auto* chart = window_->Chart();
        QCOMPARE(chart->xAxis->label(), QString());
        QVERIFY(!chart->xAxis->tickLabels());
        QVERIFY(!chart->yAxis->tickLabels());
        QCOMPARE(chart->yAxis->label(), QString());

        // Long notices stay readable: the path gives way first, then the notices' end; the
        // whole line is the tip.
        window_->OpenLog(QString::fromStdString(log_));
        QVERIFY(novarik::test::WaitForRun(*window_));
        const QString status = window_->StatusLine();
        QVERIFY(status.contains("beacon frames"));
        QVERIFY(status.endsWith("Telemetry Explorer)"));
        // Box 4 shows the status line shortened to its width while StatusLine returns it whole.
        // The box is therefore measured with its own text, and the full line is looked for in the
        // tip.
        QVERIFY(Fits(Box(4), Box(4)->text()));
        for (int box : {1, 3, 5, 7, 8, 9, 15, 20, 21}) QVERIFY(Fits(Box(box), Box(box)->text()));
        // The full path of the log must be gone from the box while the counts of alarms are still
        // there, which shows that the path was shortened first.
        QVERIFY(!Box(4)->text().contains(QString::fromStdString(log_)));
        QVERIFY2(Box(4)->text().contains(" red, ") && Box(4)->text().contains("first 100 of"),
                 qPrintable(Box(4)->text()));
        QCOMPARE(Box(4)->toolTip(), status);

        // The main chart's time axis is real: its first hundred beacons span two passes.
        QCOMPARE(window_->Chart()->DrawnSegments(0), 2);
        QCOMPARE(window_->Chart()->xAxis->label(), QString("UTC"));
        QCOMPARE(window_->Chart()->yAxis->label(),
                 QString("Volts"));  // a lone rotated "V" looks like ">"
    }

    void liveSessionGrowsTheExplorer() {
        // The live test of the main window covers the connection; here the explorer follows
        // the session's data as it grows.
        auto data = std::make_shared<novarik::TelemetryData>();
        ExplorerWindow explorer(format_);
        explorer.show();
        explorer.ShowData(data);
        QCOMPARE(explorer.Table()->rowCount(), 0);
        novarik::TelemetryCollector collector(*data, "TEST");
        novarik::RunOptions options;
        // Without text outputs the run feeds the sinks and writes no report beside the log.
        options.textOutputs = false;
        options.sinks = {&collector};
        int refreshes = 0;
        std::vector<int> rows;
        struct Growing : novarik::RecordSink {
            std::function<void()> each;
            void OnBeacon(const novarik::BeaconRecord&) override { each(); }
        } growing;
        growing.each = [&] {
            // Refreshes at beacons 200, 400, 600 and so on: 1500 beacons would give seven entries
            // in rows.
            if (++refreshes % 200 == 0) {
                data->source = "TEST-" + std::to_string(refreshes) + ".kss";  // the capture
                explorer.Refresh();
                rows.push_back(explorer.Table()->rowCount());
                // The shown frame's count and the title follow what arrives.
                const QString title = explorer.findChild<QLabel*>("DetailTitle")->text();
                // In the lambda, a failing check returns from the lambda alone. The run goes on,
                // and the test is still marked as failed.
                QVERIFY2(title.endsWith(QStringLiteral(" of %1").arg(data->beacons.size())),
                         qPrintable(title));
                QVERIFY(explorer.windowTitle().endsWith(QString::fromStdString(data->source)));
            }
        };
        options.sinks.push_back(&growing);
        novarik::test::Decode(log_, options);
        // Picks up the beacons after the last multiple of 200, which the final count needs.
        explorer.Refresh();
        QVERIFY(rows.size() > 3);
        // Sorted allows equal neighbours, so the next line also asks for real growth between the
        // first refresh and the last.
        QVERIFY(std::is_sorted(rows.begin(), rows.end()));
        QVERIFY(rows.front() < rows.back());
        QCOMPARE(static_cast<std::size_t>(explorer.Table()->rowCount()), data->beacons.size());
        QCOMPARE(explorer.Plot()->DrawnSegments(0), 30);
    }

    // With the user's limits: the alarms list is the export's, and the table rows and the
    // plotted points are coloured as the beacons' values are judged.
    ExplorerWindow* OpenExplorerWithCrossedLimits() {
        // Not run as a test although it stands among the slots: Qt Test takes only slots that
        // return void.
        const fs::path config = dir_ / "config";
        fs::create_directories(config / "novarik");
        novarik::test::WriteFile(config / "novarik/limits.txt", kCrossedLimits);
        // The folder is redirected only while the window is built, and then put back for the tests
        // that follow. An unset variable ends up empty, which the XDG rules treat as unset.
        const QByteArray before = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config.string()));
        // Replaces the window from init, which was built before the limits file was in force.
        window_ = std::make_unique<novarik::ui::MainWindow>(format_);
        qputenv("XDG_CONFIG_HOME", before);
        window_->show();
        return OpenExplorerOnLog();
    }

    void alarmsAndColoursAgreeWithTheExport() {
        ExplorerWindow* explorer = OpenExplorerWithCrossedLimits();
        QVERIFY(explorer);
        const fs::path out = dir_ / "exported";
        fs::create_directories(out);
        // The export writes its files beside its input, so it gets a copy of the log in a folder
        // of its own.
        fs::copy_file(log_, out / "passes.kss", fs::copy_options::overwrite_existing);
        // The command line tool reads the same limits file as the window, so any difference
        // between list and export comes from how the values are judged.
        QCOMPARE(novarik::test::Exec({NOVARIK_CLI, "--export", "csv", "--export-only", "--limits",
                                      dir_ / "config/novarik/limits.txt", "--decimal-separator",
                                      ".", out / "passes.kss"},
                                     dir_)
                     .status,
                 0);
        const auto alarms = CsvRows(novarik::test::ReadFile(out / "passes.alarms.csv"));
        QTreeWidget* list = explorer->Alarms();
        QVERIFY(alarms.size() > 3);
        QCOMPARE(static_cast<std::size_t>(list->topLevelItemCount()), alarms.size());
        bool red = false, yellow = false;
        // The list and the file must also agree in order: item i is compared with row i, and
        // ChooseAlarm relies on this further down.
        for (std::size_t i = 0; i < alarms.size(); ++i) {
            const QTreeWidgetItem* item = list->topLevelItem(static_cast<int>(i));
            QCOMPARE(item->text(0).toStdString(), alarms[i].at("time"));
            QCOMPARE(item->text(1).toStdString(), alarms[i].at("name"));
            QCOMPARE(item->text(2).toStdString(), alarms[i].at("level"));
            QCOMPARE(item->text(5).toStdString(), alarms[i].at("highest_level"));
            QCOMPARE(item->toolTip(5).toStdString(),
                     alarms[i].at("highest_level") + " from " + alarms[i].at("highest_at"));
            // An alarm still open when the pass ends has an empty cell in the file and words in
            // the list.
            const std::string cleared = alarms[i].at("cleared");
            QCOMPARE(item->text(6).toStdString(),
                     cleared.empty() ? std::string("open at the end of the pass") : cleared);
            red = red || alarms[i].at("highest_level") == "red";
            yellow = yellow || alarms[i].at("level") == "yellow";
        }
        QVERIFY(red && yellow);

        // Each beacon's row has the colour of its worst value.
        const auto beacons = CsvRows(novarik::test::ReadFile(out / "passes.beacons.csv"));
        // Judges a beacon by kCrossedLimits without the program's own code: 2 for red, 1 for
        // yellow, 0 for neither. 12.29 V gives 2 and 12.32 V gives 1. 12.40 V with a status2 of 16
        // also gives 1, since 16 >> 4 & 1 is 1. Exactly 12.30 V is not red. The numbers must be
        // changed together with the limits text.
        auto levelOf = [](const std::map<std::string, std::string>& b) {
            const double v = std::stod(b.at("battery_voltage"));
            if (v < 12.30) return 2;
            return v < 12.35 || (std::stoi(b.at("status2")) >> 4 & 1) ? 1 : 0;
        };
        const auto* model = explorer->Table();
        QCOMPARE(static_cast<std::size_t>(model->rowCount()), beacons.size());
        // Indexed by level. Level 0 is an invalid colour, which is also what a row without a
        // background yields.
        const QColor tints[] = {QColor(), QColor(255, 236, 153), QColor(255, 190, 190)};
        int counted[3] = {};
        for (int r = 0; r < model->rowCount(); ++r) {
            const int level = levelOf(beacons[model->BeaconAt(r)]);
            ++counted[level];
            QCOMPARE(model->data(model->index(r, 1), Qt::BackgroundRole).value<QColor>(),
                     tints[level]);
        }
        // Both colours must occur, or the loop would have compared nothing but plain rows.
        QVERIFY(counted[1] > 0 && counted[2] > 0);

        // The battery voltage's red points and limit lines, where every point is drawn.
        const auto first = std::find_if(alarms.begin(), alarms.end(), [](const auto& a) {
            return a.at("name") == "battery_voltage" && a.at("highest_level") == "red";
        });
        QVERIFY(first != alarms.end());
        // The position in the file serves as the position in the list, as their order was compared
        // above.
        explorer->ChooseAlarm(static_cast<std::size_t>(first - alarms.begin()));
        auto* plot = explorer->Plot();
        QCOMPARE(plot->LimitLines(0), (std::vector<double>{12.35, 12.30}));
        std::size_t redInRange = 0;
        for (const auto& b : beacons) {
            QDateTime t = QDateTime::fromString(QString::fromStdString(b.at("time")), Qt::ISODate);
            // The condition counts as 1 or 0. The range is the one that ChooseAlarm has set, so
            // just the red beacons in view are counted.
            redInRange += plot->TimeRange().contains(static_cast<double>(t.toSecsSinceEpoch())) &&
                          levelOf(b) == 2 && std::stod(b.at("battery_voltage")) < 12.30;
        }
        QVERIFY(redInRange > 0);
        QCOMPARE(plot->LevelPoints(0, novarik::Level::Red), redInRange);
        // The chosen alarm's frame is shown: the beacon at or after the value that raised it.
        QVERIFY(explorer->findChild<QLabel*>("DetailTitle")->text().startsWith("Frame #"));
        // The view's current row has to be turned into a beacon index before it is looked up in
        // the file, which is in the order of the beacons.
        const std::size_t shown =
            model->BeaconAt(explorer->TableView()->selectionModel()->currentIndex().row());
        QCOMPARE(beacons[shown].at("time"), first->at("time"));
    }

    void screenshots() {
        {
            // The braces end this pointer's life before it can be used again: the window it
            // belongs to is replaced at the end of the block, so the later pictures are taken
            // without these limits.
            ExplorerWindow* explorer = OpenExplorerWithCrossedLimits();
            explorer->resize(1500, 900);
            // The alarms are on the second tab, which has to be in front to appear in the picture.
            explorer->findChild<QTabWidget*>("Lists")->setCurrentIndex(1);
            explorer->ChooseAlarm(3);
            SaveArtifact(explorer, "explorer-alarms.png");
            window_ = std::make_unique<novarik::ui::MainWindow>(format_);
            window_->show();
        }
        ExplorerWindow* explorer = OpenExplorerOnLog();
        explorer->resize(1500, 900);
        explorer->ChooseBeacon(1499);
        SaveArtifact(explorer, "explorer-whole-range.png");
        const auto& passes = explorer->Data()->passes;
        explorer->Plot()->ShowRange(passes[12].start - 120.0, passes[12].end + 120.0);
        SaveArtifact(explorer, "explorer-one-pass.png");
        explorer->PlotSeries({"battery_voltage", "TMP_BAT"});
        explorer->findChild<QCheckBox*>("SeparateAxes")->setChecked(true);
        // Ten minutes of margin around four passes, so the breaks between them can be seen.
        explorer->Plot()->ShowRange(passes[10].start - 600.0, passes[13].end + 600.0);
        SaveArtifact(explorer, "explorer-two-channels.png");
        SaveArtifact(window_.get(), "main-window-30-passes.png");
    }
};

QTEST_MAIN(ExplorerTest)
#include "explorer_test.moc"
