// SPDX-License-Identifier: GPL-3.0-or-later
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QSettings>
#include <QTimer>
#include <QtTest/QtTest>
#include <filesystem>

#include "run/decode_run.hpp"
#include "test_kiss_server.hpp"
#include "test_mqtt_broker.hpp"
#include "test_sids_server.hpp"
#include "test_support.hpp"
#include "ui/beacon_table_model.hpp"
#include "ui/explorer_window.hpp"
#include "ui/info_dialog.hpp"
#include "ui/main_window.hpp"
#include "ui/station_dialog.hpp"
#include "ui/tnc_dialog.hpp"
#include "ui/voltage_chart.hpp"
#include "upload/station.hpp"
#include "window_support.hpp"

using novarik::test::Bytes;
namespace fs = std::filesystem;

namespace {

// A layout-21 beacon frame with the given status words and battery raw value.
Bytes Beacon(std::uint16_t status1, std::uint16_t status2, std::uint16_t battery,
             std::uint8_t mode = 0, std::uint32_t time = 1293494400 + 3723) {
    // The default time is 1293494400, midnight UTC on 28 December 2010, plus 3723 seconds, which
    // gives the 01:02:03 that the tests expect. The fixed words are picked up again in the
    // expected texts: 4660 is 0x1234 and shows as "12 34h", while 1000 appears in the hex dump as
    // E8 03.
    return novarik::test::BeaconFrame(
        {.mode = mode,
         .time = time,
         .words = {status1, status2, 8, 4660, 300, 0, 3, 1, 1000, battery, 77}});
}

// A frame that is no beacon: a log holding nothing else ends in "*** no beacon frames ***". A run
// over it writes a telemetry log when the option is on, and a 14-byte dump, so the tests use it
// where a file besides the report must have content.
Bytes TelemetryFrame() {
    return {0x00, 0x0A, 0x0B, 0x07, 0x00, 100,  1,    0x20, 0,
            0,    0,    0x01, 0x00, 0x38, 0x00, 0x05, 0x00};
}

}  // namespace

// Drives the real main window through its menus, boxes and scroll bar, looking widgets up by
// object name, and compares what it shows and writes with known frames. Qt Test calls the private
// slots: initTestCase once, then init and cleanup around each test and each row of a _data table.
// The window is new for each test, but dir_ is shared by all of them, so a file left by one test
// is still there for the next. Most tests write a log, open it, wait for the run and then look at
// the result.
class WindowTest : public QObject {
    Q_OBJECT

    novarik::test::TempDir dir_;
    // Fixed here rather than taken from the system, so that expected texts such as "28.12.2010"
    // and "12.75" hold under any locale.
    const novarik::OutputFormat format_{{novarik::DateOrder::DayMonthYear, '.'}, '.'};
    // Declared after dir_, so it is destroyed before the directory its files are in. cleanup
    // normally empties it earlier.
    std::unique_ptr<novarik::ui::MainWindow> window_;
    // The answer of the replaced file dialog. The chooser reads it at the moment it is called, so
    // it must be set before the Open command is triggered; an empty string stands for a cancelled
    // dialog.
    QString chosen_;

    // Wraps each frame as KISS, joins them in order and returns the full path, ready for Open. The
    // decoder's outputs land beside the log under the same base name, so a test that checks for a
    // file needs a name that no other test has used.
    QString WriteLog(const std::string& name, const std::vector<Bytes>& frames) {
        Bytes log;
        for (const Bytes& f : frames) novarik::test::Append(log, novarik::test::Kiss(f));
        novarik::test::WriteFile(dir_ / name, log);
        return QString::fromStdString(dir_ / name);
    }
    // The Open command, with the dialog answering `path`.
    void Open(const QString& path) {
        // The order matters: the trigger asks the chooser at once, and the run it starts is still
        // going when the trigger returns.
        chosen_ = path;
        window_->findChild<QAction*>("MenuKissFileOpen")->trigger();
        WaitForRun();
    }
    // Runs go on beside the window: the test waits for one as a user would.
    void WaitForRun() { QVERIFY(novarik::test::WaitForRun(*window_)); }
    // The example pass again and again, about 30 MB: a run that takes a while.
    int WriteLongLog(const std::string& name) {
        // Returns the number of copies, so that callers can scale what one pass holds, such as its
        // 57 beacons. The example must not be empty, as its size is the divisor.
        const std::string pass =
            novarik::test::ReadFile(std::string(NOVARIK_EXAMPLES) + "/sample-pass.kss");
        // The division rounds down and the 1 makes up for it, so the log is never under 30 MiB.
        // With a pass of 100,000 bytes, 31,457,280 / 100,000 gives 314, and 315 copies make 31.5
        // million bytes.
        const int passes = static_cast<int>((30u << 20) / pass.size()) + 1;
        std::string log;
        log.reserve(pass.size() * static_cast<std::size_t>(passes));
        for (int i = 0; i < passes; ++i) log += pass;
        novarik::test::WriteFile(dir_ / name, log);
        return passes;
    }
    // The number is part of the object name, so Box(3) reads "Text3". The lookup is used without a
    // null check: n must belong to a box that exists.
    QString Box(int n) const {
        return window_->findChild<QLineEdit*>(QStringLiteral("Text%1").arg(n))->text();
    }
    // Reads the colour from the palette's Window role, so it sees what the window sets there and
    // not what is painted. The tests meet three colours: grey (192) with no beacon shown, and red
    // or green once one is.
    QColor Lamp(int i) const {
        return window_->findChild<QFrame*>(QStringLiteral("Shape1(%1)").arg(i))
            ->palette()
            .color(QPalette::Window);
    }
    // The scroll bar's value is the number of the shown beacon, counted from 1, so setting it is
    // how a test moves through the log.
    QScrollBar* Selector() const { return window_->findChild<QScrollBar*>("HScroll1"); }

  private slots:
    // Fusion is drawn by Qt itself and does not follow the desktop's native style. It is set
    // before the first window is made.
    void initTestCase() { QApplication::setStyle("Fusion"); }
    void init() {
        // closingRemovesOnlyAnEmptyDump also calls init directly to get a second window, so
        // everything a usable window needs belongs here.
        window_ = std::make_unique<novarik::ui::MainWindow>(format_);
        // Takes the place of a dialog that would wait for a user. It captures this and not the
        // path, so a later change of chosen_ is seen.
        window_->SetFileChooser([this](QWidget*) { return chosen_; });
        // Swallows the request, so that no test starts a browser or a mail program;
        // infoDialogDoesNotBlock puts in a recorder instead.
        window_->SetDocumentOpener([](const QUrl&) {});
        window_->show();
    }
    void cleanup() {
        // The window goes first, so that the settings are cleared with no window left. Removing a
        // QSettings group also removes the keys below it, and the next test does not find what
        // this one stored.
        window_.reset();
        QSettings().remove("upload");
    }

    void startsEmptyWithTheOptionOn() {
        QCOMPARE(window_->windowTitle(), QString("NOVARIK 1B Beacon Decoder"));
        QVERIFY(window_->findChild<QAction*>("WriteTLMFile")->isChecked());
        QCOMPARE(Box(3), QString());
        QCOMPARE(Box(4), QString());
        QVERIFY(window_->findChild<QLineEdit*>("Text4")->placeholderText().startsWith(
            "Open a KISS log: File, Open KISS File (Ctrl+O)"));
        QCOMPARE(Lamp(0), QColor(192, 192, 192));
        QCOMPARE(window_->findChild<QGroupBox*>("Frame4")->title(), QString("Battery Voltage"));
        // Size, minimum and maximum being equal means that the window cannot be resized.
        QCOMPARE(window_->size(), window_->minimumSize());
        QCOMPARE(window_->size(), window_->maximumSize());
    }

    void runFillsViewChartAndSelector() {
        const QString log =
            WriteLog("pass.kss", {Beacon(5, 0, 3195), TelemetryFrame(), Beacon(1, 0, 3000, 2),
                                  Beacon(0, 0, 2900, 1, 1293494400 + 3800)});
        Open(log);
        // Judged by the shipped limits, alarms counted as the command line's summary counts
        // them: a status bit the lamps show red alarms from the second beacon in a row that
        // shows it (persist 2; the third beacon, an hour later, begins another pass), and the
        // third beacon's 11.58 V.
        QCOMPARE(window_->StatusLine(), "File: " + log + "   (4 red, 1 yellow alarms)");
        // Four frames went in, but the telemetry frame is not counted: the total is 3, and the
        // view starts at the first beacon.
        QCOMPARE(Box(2), QString("#1/3"));
        QCOMPARE(Selector()->maximum(), 3);

        const auto* chart = window_->Chart();
        QCOMPARE(chart->Values().size(), 3);
        // Index 1 is the second beacon, raw value 3000: 3000 * 0.0039882 + 0.0110927 is about
        // 11.976 V. The cast gives both sides of QCOMPARE the same type and so its tolerant float
        // comparison.
        QCOMPARE(chart->Values()[1], static_cast<float>(3000 * 0.0039882 + 0.0110927));
        // The third label comes from 3800 seconds after midnight: 1 hour, 3 minutes and 20
        // seconds.
        QCOMPARE(chart->Labels(), QStringList({"01:02:03", "01:02:03", "01:03:20"}));

        // The second beacon has to be shown before the third: its mode text is the one expected to
        // stay when beacon 3 brings none of its own.
        Selector()->setValue(2);
        QCOMPARE(Box(2), QString("#2/3"));
        QCOMPARE(Box(20), QString("BBS Store & Forward Mode, ROM Phase Mode"));
        Selector()->setValue(3);  // key 8C 01 has no mode text: the last one stays
        QCOMPARE(Box(16), QString("8C 01"));
        QCOMPARE(Box(20), QString("BBS Store & Forward Mode, ROM Phase Mode"));
        // The telemetry log is written because the option is on in a new window.
        QVERIFY(fs::exists(dir_ / "pass.tlm"));
    }

    // The first beacon's fields, box by box.
    void boxesShowTheBeaconsFields_data() {
        // One row per box; the test below runs once for each row, with a new window every time.
        // The column "box" is the number that Box takes.
        QTest::addColumn<int>("box");
        QTest::addColumn<QString>("text");
        QTest::newRow("time") << 15 << "28.12.2010 01:02:03 UTC";
        QTest::newRow("status1") << 1 << "0000.0000 0000.0101  (05h)";
        QTest::newRow("attitude") << 6 << "3";
        QTest::newRow("data segment") << 7 << "4660  (12 34h)";
        QTest::newRow("current") << 12 << "1.32";
        // 3195 * 0.0039882 + 0.0110927 is 12.753, shown with two decimals.
        QTest::newRow("battery") << 13 << "12.75";
        QTest::newRow("key") << 16 << "8C 00";
        // The eleven words of Beacon in order, low byte first: 4660 (0x1234) becomes 34 12, and
        // the battery's 3195 (0x0C7B) becomes 7B 0C.
        QTest::newRow("hex dump")
            << 21 << " 05 00 00 00 08 00 34 12 2C 01 00 00 03 00 01 00 E8 03 7B 0C 4D 00";
        QTest::newRow("mode") << 20 << "Basic Boot Loader Mode, RAM2 Phase Mode";
        QTest::newRow("characters") << 3 << "NOVARIK-1B  ";
    }
    void boxesShowTheBeaconsFields() {
        QFETCH(int, box);
        QFETCH(QString, text);
        Open(WriteLog("pass.kss", {Beacon(5, 0, 3195), TelemetryFrame()}));
        QCOMPARE(Box(box), text);
    }

    // Red lamps by the bits' states, and the words the window shows for CPU, PS and overflow.
    void lampsFollowTheStatusBits_data() {
        // The column "red" lists the lamps that must be red; the other lamps the test looks at
        // must be green. Red does not simply mean a set bit: lamps 12, 15 and 16 are red with all
        // bits clear and green with all set.
        QTest::addColumn<int>("status1");
        QTest::addColumn<int>("status2");
        QTest::addColumn<QList<int>>("red");
        QTest::addColumn<QString>("cpu");
        QTest::addColumn<QString>("ps");
        QTest::addColumn<QString>("over");
        // 0x1000 is bit 12 alone. Compared with the next row it changes just lamp 12, from red to
        // green.
        QTest::newRow("hard reset set") << 0x1000 << 0 << QList<int>{15, 16} << "CPU-A" << "PS2"
                                        << "ok";
        QTest::newRow("all clear") << 0 << 0 << QList<int>{12, 15, 16} << "CPU-A" << "PS2"
                                   << "ok";
        QTest::newRow("all set") << 0xFFFF << 0x001F
                                 << QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 17, 18, 19}
                                 << "CPU-B" << "PS1" << "timeout";
    }
    void lampsFollowTheStatusBits() {
        // The table holds plain ints, so the values are narrowed to 16 bits for the frame; they
        // must stay within 0xFFFF.
        QFETCH(int, status1);
        QFETCH(int, status2);
        QFETCH(QList<int>, red);
        QFETCH(QString, cpu);
        QFETCH(QString, ps);
        QFETCH(QString, over);
        Open(WriteLog("lamps.kss", {Beacon(static_cast<std::uint16_t>(status1),
                                           static_cast<std::uint16_t>(status2), 3195)}));
        // Lamps 13 and 14 are left out. A lamp still grey fails too, since red and green are the
        // two colours accepted.
        for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15, 16, 17, 18, 19})
            QCOMPARE(Lamp(i), red.contains(i) ? QColor(255, 0, 0) : QColor(0, 255, 0));
        QCOMPARE(Box(17), cpu);
        QCOMPARE(Box(18), ps);
        QCOMPARE(Box(19), over);
    }

    // The earlier log's values stay but are greyed, so that they do not pass for the new log's.
    void logWithoutBeaconsGreysTheEarlierView() {
        // The same box is kept through three runs, so the pointer stays good and its style can be
        // compared before and after.
        auto* status1 = window_->findChild<QLineEdit*>("Text1");
        Open(WriteLog("one.kss", {Beacon(5, 0, 3195)}));
        // Taken while a beacon is shown, to prove at the end that the next good log brings back
        // exactly this style.
        const QString colour = status1->styleSheet();
        Open(WriteLog("none.kss", {TelemetryFrame()}));
        QCOMPARE(Box(3), QString("*** no beacon frames ***"));
        // The time box is emptied while the status box keeps its value, now greyed; the lamps and
        // the chart go back to their empty state.
        QCOMPARE(Box(15), QString());
        QCOMPARE(Box(1), QString("0000.0000 0000.0101  (05h)"));
        QVERIFY(status1->styleSheet().contains("color: rgb(160,160,160)"));
        QCOMPARE(Lamp(0), QColor(192, 192, 192));
        QCOMPARE(window_->Chart()->Values().size(), 0);
        Open(WriteLog("one.kss", {Beacon(5, 0, 3195)}));
        QCOMPARE(status1->styleSheet(), colour);
        // Red again because bit 0 of status word 5 is set.
        QCOMPARE(Lamp(0), QColor(255, 0, 0));
    }

    void exportWritesBesideTheLogAndKeepsTheView() {
        QAction* csv = window_->findChild<QAction*>("MenuExportCsv");
        // The menu comes alive after the first decoded log, as an export has nothing to work from
        // before that.
        QVERIFY(!window_->findChild<QMenu*>("MnuExport")->isEnabled());  // nothing decoded yet
        const QString log = WriteLog("pass.kss", {Beacon(5, 0, 3195), TelemetryFrame()});
        Open(log);
        QVERIFY(window_->findChild<QMenu*>("MnuExport")->isEnabled());
        // An export is a run of its own, so it has to be waited for before the next one is
        // triggered.
        csv->trigger();
        WaitForRun();
        window_->findChild<QAction*>("MenuExportJsonl")->trigger();
        WaitForRun();
        const std::string rows = novarik::test::ReadFile(dir_ / "pass.beacons.csv");
        // The leading line feed ties the match to the start of a row. The time is in ISO form
        // here, whatever format_ says for the window.
        QVERIFY(rows.find("\n2010-12-28T01:02:03Z,1,1,") != std::string::npos);
        QVERIFY(fs::exists(dir_ / "pass.samples.jsonl"));
        QVERIFY(window_->StatusLine().contains("exported to"));
        QVERIFY(window_->StatusLine().contains("pass.samples.jsonl"));
        // The exports leave the view alone, and LastRun still describes the decoding with its
        // report, not the export.
        QCOMPARE(Box(2), QString("#1/1"));
        QCOMPARE(window_->LastRun().reportPath, dir_ / "pass.txt");
        QVERIFY(window_->findChild<QProgressBar*>("RunProgress")->isHidden());
    }

    void liveCaptureIsFollowedAndEqualsDecodingItAfterwards() {
        // Five beacons from a TNC whose connection drops once mid-frame.
        Bytes stream;
        for (int i = 0; i < 5; ++i)
            novarik::test::Append(stream, novarik::test::Kiss(Beacon(static_cast<std::uint16_t>(i), 0,
                                                                     static_cast<std::uint16_t>(3000 + i))));
        // The five frames are equally long, so the middle of the stream is the middle of the third
        // frame, and the cut falls 3 bytes further on. Two whole frames, the half one and two more
        // make the five beacons expected below.
        const std::size_t cut = stream.size() / 2 + 3;
        novarik::test::KissServer server(
            {{{Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut))}},
             {{Bytes(stream.begin() + static_cast<std::ptrdiff_t>(cut), stream.end())}}});
        std::string error;
        const auto endpoint = novarik::ParseEndpoint(server.Endpoint(), 0, error);
        QString indicator;
        QTimer poll;
        // Fires from the event loop that WaitForRun keeps turning, since the test itself is
        // blocked there. The connection text is saved on the way because it is empty again once
        // the session has ended.
        connect(&poll, &QTimer::timeout, this, [&] {
            if (!window_->ConnectionText().isEmpty()) indicator = window_->ConnectionText();
            if (server.Finished() && window_->BeaconFrames() >= 5) {
                // Leaves the session open a little longer, so that a surplus beacon would still
                // arrive and upset the exact counts below.
                QTest::qWait(100);
                window_->DisconnectFromTnc();
            }
        });
        // Started before the connection, so the session can be ended from the timer while the test
        // waits.
        poll.start(20);
        // An explorer open during the session follows it.
        novarik::ui::ExplorerWindow* explorer = window_->ShowTelemetryExplorer();
        window_->ConnectToTnc(*endpoint, "TEST", QString::fromStdString(dir_.Path().string()));
        QVERIFY(window_->Live());
        WaitForRun();
        poll.stop();
        // The explorer was opened before the first beacon came, so its five rows must have been
        // added during the session.
        QCOMPARE(explorer->Table()->rowCount(), 5);
        QCOMPARE(explorer->Data()->stations.front(), std::string("TEST"));
        QVERIFY(!window_->Live());
        QVERIFY2(indicator.contains(QString::fromStdString(server.Endpoint())), qPrintable(indicator));
        QCOMPARE(window_->ConnectionText(), QString());
        // The cut frame's first half is a (short) beacon of its own, its second half no frame;
        // the view follows to the newest.
        QCOMPARE(window_->BeaconFrames(), std::uint64_t{5});
        QCOMPARE(Selector()->maximum(), 5);
        QCOMPARE(Selector()->value(), 5);
        QCOMPARE(Box(2), QString("#5/5"));
        std::string capture;
        for (const auto& entry : fs::directory_iterator(dir_.Path()))
            if (entry.path().extension() == ".kss") capture = entry.path().string();
        QVERIFY(!capture.empty());
        const std::string base = novarik::BaseNameOf(capture);
        const std::string live = novarik::test::ReadFile(base + ".txt");
        window_->OpenLog(QString::fromStdString(capture));
        WaitForRun();
        QCOMPARE(novarik::test::ReadFile(base + ".txt"), live);
    }

    // Connect to TNC with a broker: the session publishes as the command line's does, through
    // the same station session; a broker URL that will not do is said and nothing starts.
    void publishesToMqttWhileLive() {
        Bytes stream;
        for (int i = 0; i < 5; ++i)
            novarik::test::Append(
                stream, novarik::test::Kiss(Beacon(static_cast<std::uint16_t>(i), 0,
                                                   static_cast<std::uint16_t>(3000 + i))));
        // One connection that delivers the whole stream. The refused attempt below must not use it
        // up, as the second attempt needs it.
        novarik::test::KissServer server({{{stream}}});
        std::string error;
        const auto endpoint = novarik::ParseEndpoint(server.Endpoint(), 0, error);
        const QString folder = QString::fromStdString(dir_.Path().string());

        // A URL with the wrong scheme is turned down before a session exists: Live is false as
        // soon as the call returns.
        window_->ConnectToTnc(*endpoint, "TEST", folder, "http://127.0.0.1:1");
        QVERIFY(!window_->Live());
        auto* message = window_->findChild<QMessageBox*>("ErrorMessage");
        QVERIFY(message != nullptr && message->isVisible());
        QVERIFY2(message->informativeText().contains("the scheme is mqtt:// or mqtts://"),
                 qPrintable(message->informativeText()));
        message->close();

        novarik::test::Broker broker(dir_);
        QCOMPARE(broker.problem, std::string());
        // Subscribed before the session starts, so that the first beacon is not missed.
        novarik::test::Subscriber subscriber(broker.Port());
        QVERIFY(subscriber.Subscribed());
        QTimer poll;
        QString said;
        // Ends the session when both things have been seen: five beacons at the subscriber and a
        // status line that speaks of mqtt. The line is stored, since it is checked after the
        // session is over.
        connect(&poll, &QTimer::timeout, this, [&] {
            if (window_->StatusLine().contains("mqtt: ")) said = window_->StatusLine();
            if (subscriber.Of("station/beacon").size() >= 5 && !said.isEmpty())
                window_->DisconnectFromTnc();
        });
        poll.start(20);
        window_->ConnectToTnc(*endpoint, "TEST", folder, QString::fromStdString(broker.Url()));
        QVERIFY(window_->Live());
        WaitForRun();
        poll.stop();
        const auto beacons = subscriber.Of("station/beacon");
        QCOMPARE(beacons.size(), std::size_t{5});
        // Beacons are numbered from 1, so the fifth message, index 4, carries number 5.
        QVERIFY2(beacons[4].find("\"beacon\":5,") != std::string::npos, beacons[4].c_str());
        const auto statuses = subscriber.Await("station/status", 1);
        QVERIFY(!statuses.empty());
        // The last status is the one sent as the session ends, hence offline.
        QVERIFY2(statuses.back().starts_with("{\"state\":\"offline\""), statuses.back().c_str());
        // While live, the status line said where it published.
        QVERIFY2(said.contains("mqtt: publishing to " + QString::fromStdString(broker.Url())),
                 qPrintable(said));
    }

    // Settings, Upload: what it keeps is what the command line reads; then a live session sends
    // every frame and its outbox is on the status line.
    void uploadsWhileLiveAndShowsTheOutbox() {
        novarik::test::SidsServer sids;
        // The settings are looked up below this directory, so pointing it into dir_ keeps the test
        // away from the user's own file. The old value goes back after the run.
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        const std::string config = dir_ / "config";
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config));
        // A line the dialog does not ask about is kept.
        QDir().mkpath(QString::fromStdString(config + "/novarik"));
        // Written in lower case on purpose of the check below: reading it back gives "OK1XYZ".
        novarik::test::WriteFile(config + "/novarik/station.conf", "station ok1xyz\n");
        {
            // The dialog lives in its own block and is gone before the settings file is read back
            // and the session starts.
            novarik::ui::StationDialog dialog(novarik::ui::StationDialog::Page::Upload,
                                              window_.get());
            dialog.findChild<QLineEdit*>("StationLocator")->setText("JN49hr");
            dialog.findChild<QPlainTextEdit*>("UploadServers")
                ->setPlainText(QString::fromStdString(sids.Url()) + "\n");
            dialog.findChild<QCheckBox*>("UploadWhileLive")->setChecked(true);
            dialog.findChild<QLineEdit*>("UploadArchive")
                ->setText(QString::fromStdString(dir_ / "outbox.db"));
            // Servers without a NORAD number are refused. The dialog stays usable with its reason
            // shown, so filling in the missing field lets the same dialog save.
            QVERIFY(!dialog.Save());
            QVERIFY2(dialog.findChild<QLabel*>("SettingsProblem")
                         ->text()
                         .contains("without the satellite's NORAD number"),
                     qPrintable(dialog.findChild<QLabel*>("SettingsProblem")->text()));
            dialog.findChild<QLineEdit*>("StationNoradId")->setText("99999");
            QVERIFY(dialog.Save());
            QVERIFY(dialog.findChild<QLabel*>("SettingsProblem")->isHidden());
            dialog.show();
            QDir().mkpath(NOVARIK_ARTIFACTS);
            QVERIFY(dialog.grab().save(QString(NOVARIK_ARTIFACTS) + "/upload-settings.png"));
        }
        // Read from the file and not from the dialog, so this checks what a later session will
        // find. The source was never given and must stay unset.
        const novarik::StationSettings kept =
            novarik::ReadStationSettings(config + "/novarik/station.conf");
        QCOMPARE(kept.noradId.value_or(0), 99999);
        QCOMPARE(kept.servers, std::vector<std::string>{sids.Url()});
        QVERIFY(!kept.source);
        QCOMPARE(kept.station.value_or(""), std::string("OK1XYZ"));

        Bytes stream;
        for (int i = 0; i < 5; ++i)
            novarik::test::Append(
                stream, novarik::test::Kiss(Beacon(static_cast<std::uint16_t>(i), 0,
                                                   static_cast<std::uint16_t>(3000 + i))));
        novarik::test::KissServer server({{{stream}, true}});
        std::string error;
        const auto endpoint = novarik::ParseEndpoint(server.Endpoint(), 0, error);
        QString shown;
        QTimer poll;
        // The empty check on shown makes the picture and the disconnect happen once, although the
        // timer goes on firing until the run ends.
        connect(&poll, &QTimer::timeout, this, [&] {
            if (window_->StatusLine().contains("outbox: 0 waiting / 5 sent / 0 refused") &&
                shown.isEmpty()) {
                shown = window_->StatusLine();
                window_->grab().save(QString(NOVARIK_ARTIFACTS) + "/live-upload.png");
                window_->DisconnectFromTnc();
            }
        });
        poll.start(20);
        window_->ConnectToTnc(*endpoint, "TEST", QString::fromStdString(dir_.Path().string()));
        QTimer::singleShot(20000, this, [this] { window_->DisconnectFromTnc(); });
        WaitForRun();
        poll.stop();
        qputenv("XDG_CONFIG_HOME", saved);
        QVERIFY2(!shown.isEmpty(), qPrintable(window_->StatusLine()));
        const auto taken = sids.Taken();
        QCOMPARE(taken.size(), std::size_t{5});
        for (const auto& r : taken) {
            // The source is the name given to ConnectToTnc, not the station OK1XYZ from the
            // settings file.
            QCOMPARE(r.body.at("source"), std::string("TEST"));
            QCOMPARE(r.body.at("noradID"), std::string("99999"));
        }
    }

    void selectorAndMenusWorkFromTheKeyboard() {
        Open(WriteLog("pass.kss", {Beacon(1, 0, 3000), Beacon(2, 0, 3001), Beacon(3, 0, 3002)}));
        Selector()->setFocus();
        QTest::keyClick(Selector(), Qt::Key_End);
        QCOMPARE(Box(2), QString("#3/3"));
        QTest::keyClick(Selector(), Qt::Key_Left);
        QCOMPARE(Box(2), QString("#2/3"));
        QTest::keyClick(Selector(), Qt::Key_Right);
        QCOMPARE(Box(2), QString("#3/3"));
        QTest::keyClick(Selector(), Qt::Key_Home);
        QCOMPARE(Box(2), QString("#1/3"));
        // One page from beacon 1 would have to move at least two; the scroll bar stops at the ends
        // of its range, here 1 and 3.
        QTest::keyClick(Selector(), Qt::Key_PageDown);
        QCOMPARE(Box(2), QString("#3/3"));
        QTest::keyClick(Selector(), Qt::Key_PageUp);
        QCOMPARE(Box(2), QString("#1/3"));
        // The ampersand marks the letter that opens the menu together with Alt.
        for (const char* menu : {"MnuFile", "MnuSettings"})
            QVERIFY(window_->findChild<QMenu*>(menu)->title().startsWith('&'));
        QCOMPARE(window_->findChild<QAction*>("MnuInfo")->text(), QString("&Info"));
    }

    void optionOffWritesNoTelemetryLog() {
        // The option starts on, so one trigger switches it off. It has to happen before the log is
        // opened.
        window_->findChild<QAction*>("WriteTLMFile")->trigger();
        QVERIFY(!window_->WriteTlmFileOption());
        Open(WriteLog("quiet.kss", {TelemetryFrame()}));
        QVERIFY(!fs::exists(dir_ / "quiet.tlm"));
        // The report does not depend on the option.
        QVERIFY(fs::exists(dir_ / "quiet.txt"));
    }

    // A user's limits file that cannot be used is said, and nothing is judged.
    void aBadLimitsFileIsSaid() {
        // The variable is changed just around the making of a new window and restored before a log
        // is opened: the limits are read while the window is constructed.
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        const QString config = QString::fromStdString(dir_ / "config");
        std::filesystem::create_directories(dir_ / "config/novarik");
        novarik::test::WriteFile(dir_ / "config/novarik/limits.txt",
                                 std::string("TMP_BAT 0 40 -10\n"));
        qputenv("XDG_CONFIG_HOME", config.toLocal8Bit());
        window_ = std::make_unique<novarik::ui::MainWindow>(format_);
        // init set this on the window that has just been replaced, so the new one needs it again.
        window_->SetFileChooser([this](QWidget*) { return chosen_; });
        qputenv("XDG_CONFIG_HOME", saved);
        const QString log = WriteLog("bad-limits.kss", {Beacon(5, 0, 3195)});
        Open(log);
        QCOMPARE(window_->StatusLine(),
                 "File: " + log + "   (no limits: " + config +
                     "/novarik/limits.txt:1: expected four limits (yellow_low yellow_high red_low "
                     "red_high), '-' for none)");
        // Said in a message too, once, with the file, the line and the reason.
        const auto messages = window_->findChildren<QMessageBox*>("ErrorMessage");
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages.front()->informativeText(),
                 config + "/novarik/limits.txt:1: expected four limits (yellow_low yellow_high "
                          "red_low red_high), '-' for none");
        // A second log judged with the same bad limits must not bring a second message.
        Open(log);
        QCOMPARE(window_->findChildren<QMessageBox*>("ErrorMessage").size(), 1);
    }

    void cancelledDialogOnlyClearsTheStatusLine() {
        Open(WriteLog("pass.kss", {Beacon(5, 0, 3195)}));
        // An empty path is what a cancelled dialog returns. The earlier log's view and chart
        // remain.
        Open(QString());
        QCOMPARE(window_->StatusLine(), QString("File: "));
        QCOMPARE(Box(2), QString("#1/1"));
        QCOMPARE(window_->Chart()->Values().size(), 1);
    }

    void refusedLogIsExplainedInTheStatusLine() {
        // A directory sits where the report should be written, so opening that file fails. This
        // works under any user, unlike taking away write permission.
        fs::create_directory(dir_ / "blocked.txt");
        const QString log = WriteLog("blocked.kss", {Beacon(5, 0, 3195)});
        Open(log);
        QCOMPARE(window_->StatusLine(), "File: " + log + "   (not decoded: " +
                             QString::fromStdString(dir_ / "blocked.txt") + ": Is a directory)");
        // A refused run must give the Open command back, or no other log could be chosen.
        QVERIFY(window_->findChild<QAction*>("MenuKissFileOpen")->isEnabled());
        // And in a message that cannot be missed, naming the file and the reason.
        auto* message = window_->findChild<QMessageBox*>("ErrorMessage");
        QVERIFY(message != nullptr && message->isVisible());
        // The message may block its own window but not the whole application.
        QVERIFY(!message->isModal() || message->windowModality() != Qt::ApplicationModal);
        QVERIFY2(message->text().contains(log), qPrintable(message->text()));
        QCOMPARE(message->informativeText(),
                 QString::fromStdString(dir_ / "blocked.txt") + ": Is a directory");
        message->close();
    }

    // After a run the header box shows the shown frame's own character field, as its report
    // entry does (an earlier frame's field is not the last one's).
    void headerBoxShowsTheShownFramesCharacterField() {
        const std::string example = std::string(NOVARIK_EXAMPLES) + "/sample-pass.kss";
        // copy_file fails if the target exists, and dir_ is shared, so this name must belong to
        // this test alone.
        fs::copy_file(example, dir_ / "headers.kss");
        Open(QString::fromStdString(dir_ / "headers.kss"));
        const std::string report = novarik::test::ReadFile(dir_ / "headers.txt");
        // Finds a frame's entry in the report and cuts out its character field. The space after
        // the number keeps frame 2 from matching frame 20; 20 is the length of the label, and the
        // field ends at the carriage return. Latin-1 turns each byte into one character, so
        // unprintable bytes survive the comparison.
        auto header = [&report](int frame) {
            const std::size_t at = report.find("Frame #" + std::to_string(frame) + " ");
            const std::size_t field = report.find("ASCII Header      : ", at) + 20;
            return QString::fromLatin1(report.substr(field, report.find('\r', field) - field));
        };
        // If the two fields were equal, the checks below could not tell the shown frame's field
        // from the last one's.
        QVERIFY(header(2) != header(57));
        // Goes forwards and back, so a box that merely kept the latest field would be caught.
        for (int frame : {2, 3, 35, 1, 57}) {
            Selector()->setValue(frame);
            QCOMPARE(Box(3), header(frame));
        }
        // Runs beside the view (the explorer's reading, an export) leave the box alone.
        Selector()->setValue(2);
        window_->ShowTelemetryExplorer();
        WaitForRun();
        window_->findChild<QAction*>("MenuExportCsv")->trigger();
        WaitForRun();
        QCOMPARE(Box(3), header(2));
    }

    void moreThanAHundredBeacons() {
        std::vector<Bytes> frames;
        // The battery value differs from beacon to beacon, 3000 to 3119.
        for (int i = 0; i < 120; ++i)
            frames.push_back(Beacon(0, 0, static_cast<std::uint16_t>(3000 + i)));
        Open(WriteLog("long.kss", frames));
        // The view and the chart stop at 100 beacons, while the count in the box still gives all
        // 120.
        QCOMPARE(Selector()->maximum(), 100);
        QCOMPARE(window_->Chart()->Values().size(), 100);
        QCOMPARE(Box(2), QString("#1/120"));
        QVERIFY(window_->StatusLine().contains("first 100 of 120 beacon frames shown; all in the report and the Telemetry Explorer"));
    }

    void closingRemovesOnlyAnEmptyDump() {
        // A log of beacons alone leaves a dump of zero bytes: it exists after the run and goes
        // when the window closes.
        Open(WriteLog("empty-dump.kss", {Beacon(5, 0, 3195)}));
        QVERIFY(fs::exists(dir_ / "empty-dump.bin"));
        window_->close();
        QVERIFY(!fs::exists(dir_ / "empty-dump.bin"));

        // The first window is closed, so the second half gets a new one, which is left through the
        // Exit command instead.
        init();
        Open(WriteLog("full-dump.kss", {TelemetryFrame()}));
        window_->findChild<QAction*>("MenuFileExit")->trigger();
        QVERIFY(fs::exists(dir_ / "full-dump.bin"));
        QCOMPARE(fs::file_size(dir_ / "full-dump.bin"), 14u);
    }

    void closingDuringARunStopsItAndKeepsWholeFiles() {
        const int passes = WriteLongLog("long.kss");
        bool closedDuringRun = false;
        // With a delay of 0 this fires as soon as the event loop turns, which is inside Open,
        // after the run has started. It has to be set up before Open, which returns after the run.
        QTimer::singleShot(0, window_.get(), [&] {
            closedDuringRun = window_->RunInProgress();
            QVERIFY(!window_->findChild<QAction*>("MenuKissFileOpen")->isEnabled());
            // Closing asks the run to stop and does not wait for it; the window disappears once
            // the run has ended.
            window_->close();
            QVERIFY(window_->isVisible());  // not before the run has stopped
        });
        Open(QString::fromStdString(dir_ / "long.kss"));
        QVERIFY(closedDuringRun);
        QVERIFY(!window_->isVisible());
        const novarik::RunResult& run = window_->LastRun();
        QVERIFY(run.stoppedEarly);
        // The example pass holds 57 beacons, so fewer than 57 per copy shows that the run really
        // was cut short.
        QVERIFY(run.beaconFrames < 57u * static_cast<unsigned>(passes));
        // Whole lines and entries, as many as the run says.
        const auto lines =
            novarik::test::MemoryRun::SplitLines(novarik::test::ReadFile(dir_ / "long.tlm"));
        // The file has one line more than the run counts as telemetry. The marker checked next
        // would stand on a last line that lacks its CR LF.
        QCOMPARE(lines.size(), run.telemetryLines + 1);
        QCOMPARE(lines.back().find("<no CR LF>"), std::string::npos);
        QCOMPARE(fs::file_size(dir_ / "long.bin"), run.dumpBytes);
        const std::string report = novarik::test::ReadFile(dir_ / "long.txt");
        // An entry ends with a rule of 61 equals signs and CR LF, 63 characters together, so this
        // ending means the last entry is whole.
        QCOMPARE(report.substr(report.size() - 63), std::string(61, '=') + "\r\n");
    }

    // A long run goes on beside the window: its timers keep firing, and the telemetry log
    // switched off during the run stops from the next line on, the dump going on to the end.
    void windowAnswersDuringALongRun() {
        const int passes = WriteLongLog("long.kss");
        int ticksDuringRun = 0;
        QTimer timer;
        // Ticks outside the run do not count. The comparison with exactly 3 triggers the option
        // once; triggering on each later tick would switch it on and off again.
        connect(&timer, &QTimer::timeout, this, [&] {
            if (!window_->RunInProgress()) return;
            if (++ticksDuringRun == 3) window_->findChild<QAction*>("WriteTLMFile")->trigger();
        });
        timer.start(1);
        Open(QString::fromStdString(dir_ / "long.kss"));
        timer.stop();
        QVERIFY2(ticksDuringRun >= 3, qPrintable(QString::number(ticksDuringRun)));
        QVERIFY(!window_->WriteTlmFileOption());
        const novarik::RunResult& run = window_->LastRun();
        QVERIFY(!run.stoppedEarly);
        QCOMPARE(run.beaconFrames, 57u * static_cast<unsigned>(passes));
        // With the option on throughout, a pass gives 524 telemetry lines. Fewer shows that the
        // change took effect during the run, while the beacons and the dump's 7534 bytes per pass
        // are complete.
        QVERIFY(run.telemetryLines < 524u * static_cast<unsigned>(passes));
        const auto lines =
            novarik::test::MemoryRun::SplitLines(novarik::test::ReadFile(dir_ / "long.tlm"));
        QCOMPARE(lines.size(), run.telemetryLines + 1);
        QCOMPARE(lines.back().find("<no CR LF>"), std::string::npos);
        QCOMPARE(fs::file_size(dir_ / "long.bin"), 7534u * static_cast<unsigned>(passes));
    }

    void infoDialogDoesNotBlock() {
        QList<QUrl> opened;
        // Records the addresses instead of opening them. The list is a local of this test, so the
        // labels must not be clicked after it returns.
        window_->SetDocumentOpener([&opened](const QUrl& url) { opened.append(url); });
        window_->findChild<QAction*>("MnuInfo")->trigger();
        auto* info = window_->findChild<novarik::ui::InfoDialog*>("Form2");
        QVERIFY(info != nullptr);
        QVERIFY(info->isVisible());
        QVERIFY(!info->isModal());
        QCOMPARE(info->windowTitle(), QString(" Info"));
        QCOMPARE(info->findChild<QLabel*>("Label2")->text(),
                 QString("Version 2.8    (Dec 13, 2026)"));
        QCOMPARE(info->findChild<QLabel*>("Label1")->text(),
                 QString("NOVARIK-1B  (ZN-47) Beacon Decoder"));
        QTest::mouseClick(info->findChild<QLabel*>("Label4"), Qt::LeftButton);
        QTest::mouseClick(info->findChild<QLabel*>("Label5"), Qt::LeftButton);
        QCOMPARE(opened.size(), 2);
        QCOMPARE(opened[0].toString(), novarik::ui::InfoDialog::HomepageAddress());
        QCOMPARE(opened[1].toString(), "mailto:" + novarik::ui::InfoDialog::EmailAddress());
        // Becomes null when the dialog is deleted. The deletion may come from the event loop after
        // the click, so the check retries, and info must not be used from here on.
        QPointer<novarik::ui::InfoDialog> guard(info);
        QTest::mouseClick(info->findChild<QWidget*>("Command1"), Qt::LeftButton);
        QTRY_VERIFY(guard.isNull());
    }

    void screenshotOfTheExampleLog() {
        const std::string example = std::string(NOVARIK_EXAMPLES) + "/sample-pass.kss";
        fs::copy_file(example, dir_ / "sample-pass.kss");
        Open(QString::fromStdString(dir_ / "sample-pass.kss"));
        QVERIFY(Box(2).startsWith("#1/"));
        // Saving a picture does not create missing folders, so the folder is made first.
        QDir().mkpath(NOVARIK_ARTIFACTS);
        QVERIFY(window_->grab().save(QString(NOVARIK_ARTIFACTS) + "/main-window.png"));
        Selector()->setValue(2);
        QVERIFY(window_->grab().save(QString(NOVARIK_ARTIFACTS) + "/main-window-frame-2.png"));
        // Back to the first beacon after the second picture.
        Selector()->setValue(1);
        window_->findChild<QAction*>("MnuInfo")->trigger();
        auto* info = window_->findChild<QWidget*>("Form2");
        QVERIFY(info->grab().save(QString(NOVARIK_ARTIFACTS) + "/info-dialog.png"));
        // On the stack with the window as parent: it is destroyed at the end of this test, before
        // cleanup deletes the window, so it is not deleted twice. The name hides QObject::connect
        // in this scope.
        novarik::ui::TncDialog connect(window_.get());
        connect.show();
        QVERIFY(connect.grab().save(QString(NOVARIK_ARTIFACTS) + "/connect-dialog.png"));
    }
};

// Makes a main function with a QApplication that runs the tests. The moc file is included below
// because a Q_OBJECT class defined in a source file needs its generated code in the same file.
QTEST_MAIN(WindowTest)
#include "window_test.moc"
