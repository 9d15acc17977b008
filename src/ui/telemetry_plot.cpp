// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/telemetry_plot.hpp"

#include <QBuffer>
#include <QSvgGenerator>
#include <algorithm>
#include <cmath>

#include "export/pass_export.hpp"
#include "ui/frame_view.hpp"
#include "ui/view_tables.hpp"

namespace novarik::ui {

namespace {

// Colours that stay apart on white and in print.
constexpr std::array<QRgb, 8> kColours = {0x0000A0, 0xC00000, 0x008000, 0xA000A0,
                                          0xC07000, 0x008080, 0x505050, 0x6060FF};

// Wraps around after the last colour: with eight colours, series 8 looks like series 0. The table
// has no alpha, and fromRgb makes the colour opaque.
QColor ColourOf(std::size_t i) {
    return QColor::fromRgb(kColours[i % kColours.size()]);
}

QString Title(const ExplorerSeries& s) {
    return QString::fromStdString(s.name) +
           (s.unit.empty() ? QString() : " (" + QString::fromStdString(s.unit) + ")");
}

// Rounds down to the whole second, also before 1970, where a plain cast would round towards zero:
// -0.5 becomes -1.
QString UtcText(double t, const char* format) {
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(std::floor(t)), Qt::UTC)
        .toString(format);
}

}  // namespace

// The passes as light bands behind the lines.
class PassShading : public QCPLayerable {
  public:
    // The layer "passes" must exist in the plot before this runs. The plot becomes the parent and
    // deletes the object.
    explicit PassShading(QCustomPlot* plot) : QCPLayerable(plot, "passes") {}
    // Borrowed, not owned: the vector must outlive its use here or be replaced through
    // SetPasses(). Null means no bands.
    const std::vector<ExplorerPass>* passes = nullptr;

  protected:
    void applyDefaultAntialiasingHint(QCPPainter* painter) const override {
        painter->setAntialiasing(false);
    }
    QRect clipRect() const override { return parentPlot()->axisRect()->rect(); }
    // Turns the visible passes into pixel rectangles and joins neighbours. A pass is compared with
    // the last band alone, so the passes must be in order of their start.
    void draw(QCPPainter* painter) override {
        if (passes == nullptr || passes->empty()) return;
        QCPAxis* x = parentPlot()->xAxis;
        const QRect area = parentPlot()->axisRect()->rect();
        const QCPRange range = x->range();
        painter->setPen(Qt::NoPen);
        // Opaque and in one call: a translucent band per pass costs a blend each, hundreds
        // of milliseconds over a thousand passes.
        painter->setBrush(QColor(226, 236, 250));
        QVector<QRect> bands;
        for (const ExplorerPass& p : *passes) {
            // Passes wholly outside the shown time are left out; one that is cut by an edge stays
            // and is clipped.
            if (p.end < range.lower || p.start > range.upper) continue;
            // Rounded outwards and at least one pixel wide, so that a short pass does not vanish
            // when years are shown.
            const int left = static_cast<int>(std::floor(x->coordToPixel(p.start)));
            const int right =
                std::max(left + 1, static_cast<int>(std::ceil(x->coordToPixel(p.end))));
            // Passes that meet on the screen are one band.
            if (!bands.isEmpty() && left <= bands.back().right() + 1) {
                // QRect::right() is the last pixel inside. With a band over pixels 10 to 14, a
                // pass starting at 15 joins it and one at 16 opens a new band. The maximum keeps a
                // pass that ends earlier from shortening the band.
                bands.back().setRight(std::max(bands.back().right(), right - 1));
                continue;
            }
            bands.append(QRect(QPoint(left, area.top()), QPoint(right - 1, area.bottom())));
        }
        painter->drawRects(bands);
    }
};

TelemetryPlot::TelemetryPlot(QWidget* parent) : QCustomPlot(parent) {
    setNoAntialiasingOnDrag(true);
    // Below the grid, so that the bands cover neither grid lines nor graphs. It has to come before
    // PassShading, which looks the layer up by name.
    addLayer("passes", layer("grid"), QCustomPlot::limBelow);
    shading_ = new PassShading(this);
    ticker_.reset(new QCPAxisTickerDateTime);
    ticker_->setDateTimeSpec(Qt::UTC);
    xAxis->setTicker(ticker_);
    xAxis->setLabel("UTC");
    setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    axisRect()->setRangeDrag(Qt::Horizontal);
    axisRect()->setRangeZoom(Qt::Horizontal);
    // A band drawn with Shift zooms the time only; the value axes fit what is then shown.
    axisRect()->setRangeZoomAxes({xAxis}, {});
    selectionRect()->setPen(QPen(QColor(40, 40, 160), 1, Qt::DashLine));
    selectionRect()->setBrush(QColor(40, 40, 160, 30));

    crossV_ = new QCPItemStraightLine(this);
    crossH_ = new QCPItemStraightLine(this);
    // The crosshair lies on the overlay layer, which ShowCrosshair() can repaint without drawing
    // the graphs again.
    for (QCPItemStraightLine* line : {crossV_, crossH_}) {
        line->setPen(QPen(QColor(120, 120, 120), 0, Qt::DotLine));
        line->setLayer("overlay");
        line->setVisible(false);
        line->setSelectable(false);
    }
    crossText_ = new QCPItemText(this);
    crossText_->setLayer("overlay");
    crossText_->setPositionAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Placed as a share of the axis rectangle, so the text stays in the top left corner whatever
    // range is shown.
    crossText_->position->setType(QCPItemPosition::ptAxisRectRatio);
    crossText_->position->setCoords(0.01, 0.01);
    crossText_->setPadding(QMargins(4, 2, 4, 2));
    crossText_->setBrush(QColor(255, 255, 255, 220));
    crossText_->setPen(QPen(QColor(160, 160, 160)));
    crossText_->setVisible(false);
    crossText_->setSelectable(false);

    // Mouse drags, zooms and ShowRange() all reach the redraw through this signal. The overload
    // must be named because rangeChanged exists in two forms.
    connect(xAxis, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), this,
            &TelemetryPlot::TimeRangeChanged);
    BuildAxes();
}

TelemetryPlot::~TelemetryPlot() = default;

// Stores the pointer and nothing more: the bands change at the next replot. BuildAxes() also looks
// at the passes, to decide whether a plot without series gets a time axis, so set them before
// SetSeries().
void TelemetryPlot::SetPasses(const std::vector<ExplorerPass>* passes) {
    shading_->passes = passes;
}

// Keeps pointers to the series and rules, which must stay valid as long as they are set:
// redrawing, the readout and the export all read through them. Rule i belongs to series i, and
// null means no limits.
void TelemetryPlot::SetSeries(std::vector<const ExplorerSeries*> series,
                              std::vector<const LimitRule*> rules) {
    series_ = std::move(series);
    rules_ = std::move(rules);
    // Makes rules_[i] valid for each series: a short list is filled with null, a long one is cut.
    rules_.resize(series_.size(), nullptr);
    BuildAxes();
    Redraw();
}

void TelemetryPlot::SetSeparateAxes(bool separate) {
    if (separate == separate_) return;
    separate_ = separate;
    BuildAxes();
    Redraw();
}

// Throws away graphs, limit marks and extra axes and builds them anew from series_, rules_ and
// separate_. It sets up empty graphs only; Redraw() puts the points in. Afterwards graph(i),
// marks_[i] and rules_[i] all belong to series_[i], which the other methods rely on.
void TelemetryPlot::BuildAxes() {
    clearGraphs();
    // Removing a plottable or an item deletes it, so the pointers in marks_ are dead after this
    // loop and the vector is cleared. This goes before the axes they are attached to are removed.
    for (LevelMarks& m : marks_) {
        for (QCPCurve* c : m.points)
            if (c != nullptr) removePlottable(c);
        for (QCPItemStraightLine* line : m.lines) removeItem(line);
    }
    marks_.clear();
    // The plot's own yAxis and yAxis2 are kept and used again; only axes added for a third or
    // later series go.
    for (QCPAxis* axis : axisRect()->axes(QCPAxis::atLeft | QCPAxis::atRight))
        if (axis != yAxis && axis != yAxis2) axisRect()->removeAxis(axis);
    yAxis2->setVisible(false);
    valueAxes_.clear();
    QStringList titles;
    for (std::size_t i = 0; i < series_.size(); ++i) {
        // With separate axes, series 0 is on the left, 1 on the right, 2 on the left again, 3 on
        // the right, and so on. Otherwise all share yAxis.
        QCPAxis* axis = yAxis;
        if (separate_ && i == 1) {
            axis = yAxis2;
            axis->setVisible(true);
        } else if (separate_ && i > 1) {
            axis = axisRect()->addAxis(i % 2 == 0 ? QCPAxis::atLeft : QCPAxis::atRight);
        }
        QCPGraph* graph = addGraph(xAxis, axis);
        graph->setPen(QPen(ColourOf(i), 1));
        graph->setAdaptiveSampling(false);  // the points are thinned already
        graph->setName(Title(*series_[i]));
        if (separate_) {
            axis->setLabel(Title(*series_[i]));
            axis->setLabelColor(ColourOf(i));
            axis->setTickLabelColor(ColourOf(i));
            if (std::find(valueAxes_.begin(), valueAxes_.end(), axis) == valueAxes_.end())
                valueAxes_.push_back(axis);
        }
        titles << Title(*series_[i]);
    }
    // Limits after the series, so that their marks lie on top.
    marks_.resize(series_.size());
    for (std::size_t i = 0; i < series_.size(); ++i) {
        const LimitRule* rule = rules_[i];
        if (rule == nullptr) continue;
        // The marks use the axis of their series, so they stay at the right height when that axis
        // gets a new range.
        QCPAxis* axis = graph(static_cast<int>(i))->valueAxis();
        LevelMarks& m = marks_[i];
        // Yellow before red, so that red marks are drawn on top. In points, index 0 is yellow and
        // 1 is red.
        for (const Level level : {Level::Yellow, Level::Red}) {
            const QColor ink = ToColor(kLevelColours[static_cast<std::size_t>(level)].ink);
            // A curve and not a graph: it does not count in graph(i), whose numbers must keep
            // matching the series.
            auto* points = new QCPCurve(xAxis, axis);
            points->setLineStyle(QCPCurve::lsNone);
            points->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssDisc, ink, ink, 6));
            points->setSelectable(QCP::stNone);
            points->removeFromLegend();
            m.points[level == Level::Red] = points;
            // At the limits as written (the judging bounds reach past them by the noise below
            // the twelfth digit).
            const auto& lo = level == Level::Red ? rule->redLow : rule->yellowLow;
            const auto& hi = level == Level::Red ? rule->redHigh : rule->yellowHigh;
            for (const std::optional<double>& written : {lo, hi}) {
                if (!written) continue;
                const double limit = *written;
                auto* line = new QCPItemStraightLine(this);
                for (QCPItemPosition* p : {line->point1, line->point2}) p->setAxes(xAxis, axis);
                // The item draws an endless line through its two points, so any two different
                // times would do.
                line->point1->setCoords(0, limit);
                line->point2->setCoords(1, limit);
                line->setPen(QPen(ink, 1, Qt::DashLine));
                line->setSelectable(false);
                m.lines.push_back(line);
                m.limits.push_back(limit);
            }
        }
    }
    if (!separate_) {
        yAxis->setLabel(series_.empty()          ? QString()
                        : !valueTitle_.isEmpty() ? valueTitle_
                                                 : titles.join(", "));
        // A single series gives the axis title its colour; with several, no one colour would fit.
        yAxis->setLabelColor(series_.size() == 1 ? ColourOf(0) : Qt::black);
        yAxis->setTickLabelColor(Qt::black);
        // One shared axis, listed even when there is no series, so that Redraw() still gives it a
        // range.
        valueAxes_ = {yAxis};
    }
    // An empty plot shows no stray titles or ticks.
    const bool any = !series_.empty() || (shading_->passes && !shading_->passes->empty());
    xAxis->setTickLabels(any);
    xAxis->setTicks(any);
    xAxis->setLabel(any ? "UTC" : "");
    yAxis->setTickLabels(!series_.empty());
    yAxis->setTicks(!series_.empty());
}

// Takes the time from the series, else from the passes, else 0 to 1. The first and last time of a
// series are enough because its times ascend.
void TelemetryPlot::ShowWholeRange() {
    // The reversed infinities mark that nothing was found yet: from > to holds until a first time
    // is taken in.
    double from = INFINITY, to = -INFINITY;
    for (const ExplorerSeries* s : series_)
        if (!s->times.empty()) {
            from = std::min<double>(from, s->times.front());
            to = std::max<double>(to, s->times.back());
        }
    if (from > to && shading_->passes != nullptr)
        for (const ExplorerPass& p : *shading_->passes) {
            from = std::min<double>(from, p.start);
            to = std::max<double>(to, p.end);
        }
    if (from > to) {
        from = 0;
        to = 1;
    }
    // One percent on each side but at least 30 seconds: an hour gets 36, ten minutes get 30. A
    // single point is thus shown in a full minute.
    const double pad = std::max(30.0, (to - from) * 0.01);
    wholeRange_ = true;
    // Keeps TimeRangeChanged() from clearing wholeRange_ and drawing a second time. It also means
    // that RangeChanged is not emitted from here.
    redrawing_ = true;
    xAxis->setRange(from - pad, to + pad);
    redrawing_ = false;
    Redraw();
    wholeRange_ = true;
}

// The rest happens in TimeRangeChanged(): the whole-range mode ends, the one-minute minimum
// applies and RangeChanged is emitted. If the axis already has this range it sends no signal, and
// none of that runs.
void TelemetryPlot::ShowRange(double from, double to) {
    xAxis->setRange(from, to);
}

// For data that has changed: a view of everything grows with it, while a range the user chose
// stays put.
void TelemetryPlot::Refresh() {
    if (wholeRange_)
        ShowWholeRange();
    else
        Redraw();
}

void TelemetryPlot::TimeRangeChanged(const QCPRange& range) {
    if (redrawing_) return;
    wholeRange_ = false;
    // Seconds are the finest the data knows: a span below a minute shows nothing new.
    if (range.size() < 60) {
        // setRange() calls this method again before it returns. The flag ends that inner call at
        // once, so one change gives one redraw and one signal. A range of 1000 to 1020 is widened
        // around 1010 to 980 to 1040.
        redrawing_ = true;
        xAxis->setRange(range.center() - 30, range.center() + 30);
        redrawing_ = false;
    }
    Redraw();
    emit RangeChanged();
}

// Fills the graphs and limit marks for the shown time, fits the value axes and repaints. It
// changes no time range, and it expects BuildAxes() to have run for the current series_.
void TelemetryPlot::Redraw() {
    const QCPRange range = xAxis->range();
    // Points are thinned to the width in pixels; at least one column, as the width can be 0 before
    // the first layout.
    const int columns = std::max(1, axisRect()->width());
    struct Span {
        double lower = INFINITY, upper = -INFINITY;
    };
    // One span for each value axis. Lower above upper means that no value has been seen on it.
    std::vector<Span> spans(valueAxes_.size());
    for (std::size_t i = 0; i < series_.size(); ++i) {
        const ThinnedPoints p = ThinForDrawing(*series_[i], range.lower, range.upper, columns);
        QVector<QCPGraphData> data(static_cast<qsizetype>(p.times.size()));
        for (std::size_t k = 0; k < p.times.size(); ++k)
            data[static_cast<qsizetype>(k)] = QCPGraphData(p.times[k], p.values[k]);
        // The true promises times in ascending order, so the plot does not sort them again.
        graph(static_cast<int>(i))->data()->set(data, true);
        if (rules_[i] != nullptr) {
            // The drawn points beyond the limits, each in its level's colour.
            QVector<QCPCurveData> beyond[2];
            for (std::size_t k = 0; k < p.times.size(); ++k) {
                if (std::isnan(p.values[k])) continue;
                const Level level = rules_[i]->Judge(p.values[k]);
                if (level == Level::Ok) continue;
                auto& to = beyond[level == Level::Red];
                // The curve sorts by its first number, here a running count, so the points are in
                // order as set() is told below.
                to.push_back(QCPCurveData(static_cast<double>(to.size()), p.times[k], p.values[k]));
            }
            // Runs for empty lists too, which removes marks left from the range shown before.
            for (int l = 0; l < 2; ++l) marks_[i].points[l]->data()->set(beyond[l], true);
        }
        // Position of the series' axis in valueAxes_. On a shared axis it is 0 for each series, so
        // their spans merge into one.
        const auto axis = std::find(valueAxes_.begin(), valueAxes_.end(),
                                    graph(static_cast<int>(i))->valueAxis()) -
                          valueAxes_.begin();
        Span& span = spans[static_cast<std::size_t>(axis)];
        // Thinned points outside the shown time, or NaN values, must not stretch the axis.
        for (std::size_t k = 0; k < p.times.size(); ++k)
            if (p.times[k] >= range.lower && p.times[k] <= range.upper &&
                !std::isnan(p.values[k])) {
                span.lower = std::min(span.lower, p.values[k]);
                span.upper = std::max(span.upper, p.values[k]);
            }
    }
    // The value axes fit what is shown.
    for (std::size_t a = 0; a < valueAxes_.size(); ++a) {
        Span span = spans[a];
        if (span.lower > span.upper) span = {0, 1};
        // Eight percent of the span, but at least a thousandth of the upper value: 10 to 20 is
        // shown as 9.2 to 20.8. A constant 12 gets 0.012 on each side, and a constant 0, where
        // both terms are zero, gets 0.5, so the axis never collapses to a point.
        const double pad = std::max(std::abs(span.upper) * 1e-3, (span.upper - span.lower) * 0.08);
        valueAxes_[a]->setRange(span.lower - (pad > 0 ? pad : 0.5),
                                span.upper + (pad > 0 ? pad : 0.5));
    }
    // Tick labels as fine as the span needs.
    const double seconds = range.size();
    // ISO dates, as every other time the explorer shows (UTC).
    ticker_->setDateTimeFormat(seconds < 6 * 3600    ? "hh:mm:ss"
                               : seconds < 4 * 86400 ? "yyyy-MM-dd\nhh:mm"
                                                     : "yyyy-MM-dd");
    replot();
}

// The number of columns follows the width, so the points are thinned again. The base class goes
// first because it lays out the axis rectangle.
void TelemetryPlot::resizeEvent(QResizeEvent* event) {
    QCustomPlot::resizeEvent(event);
    Redraw();
}

// Counts marks as last drawn, after thinning, and not the raw values beyond the limit. Gives 0 for
// an unknown series, one without a rule, or Level::Ok, which has no marks.
std::size_t TelemetryPlot::LevelPoints(std::size_t i, Level level) const {
    if (i >= marks_.size() || marks_[i].points[0] == nullptr || level == Level::Ok) return 0;
    const QCPRange range = xAxis->range();
    std::size_t n = 0;
    const QCPCurve* c = marks_[i].points[level == Level::Red];
    for (auto it = c->data()->constBegin(); it != c->data()->constEnd(); ++it)
        n += range.contains(it->key);
    return n;
}

// In the order yellow low, yellow high, red low, red high, without the unset ones: a rule with
// only yellowHigh 8 and redHigh 9 gives {8, 9}.
std::vector<double> TelemetryPlot::LimitLines(std::size_t i) const {
    return i < marks_.size() ? marks_[i].limits : std::vector<double>{};
}

// Counts unbroken runs of points, where a NaN value ends a run. The values 1, NaN, 2, 3, all in
// range, make two segments.
int TelemetryPlot::DrawnSegments(std::size_t i) const {
    const QCPGraph* g = graph(static_cast<int>(i));
    if (g == nullptr) return 0;
    // Only lines with a point inside the shown range are seen.
    const QCPRange range = xAxis->range();
    int segments = 0;
    bool inSegment = false, seen = false;
    for (auto it = g->data()->constBegin(); it != g->data()->constEnd(); ++it) {
        if (std::isnan(it->value)) {
            // Adds 1 only if the run had a point in range; two NaN in a row add nothing, as the
            // flags were reset.
            segments += inSegment && seen;
            inSegment = seen = false;
            continue;
        }
        inSegment = true;
        seen = seen || range.contains(it->key);
    }
    // The last run has no NaN after it, so it is counted here.
    return segments + (inSegment && seen);
}

namespace {
// Calls each for the raw points, not the thinned ones, one series after the other. The first point
// is found by binary search, which needs ascending times; both ends of the range are included. NaN
// values are passed on too.
template <typename Each>
void ForPointsInRange(const std::vector<const ExplorerSeries*>& series, QCPRange range, Each each) {
    for (const ExplorerSeries* s : series) {
        const auto first = std::lower_bound(s->times.begin(), s->times.end(), range.lower,
                                            [](std::uint32_t a, double b) { return a < b; });
        for (auto it = first; it != s->times.end() && *it <= range.upper; ++it)
            each(*s, *it, s->values[static_cast<std::size_t>(it - s->times.begin())]);
    }
}
}  // namespace

// The sum over the series: two series with five points each in range give 10.
std::size_t TelemetryPlot::PointsInRange() const {
    std::size_t n = 0;
    ForPointsInRange(series_, xAxis->range(),
                     [&n](const ExplorerSeries&, std::uint32_t, double) { ++n; });
    return n;
}

// Writes the points that PointsInRange() counts, one row each, series by series. The cells must
// follow the column order of kPointColumns.
std::string TelemetryPlot::PointsCsv() const {
    const TableWriter writer(ExportFormat::Csv, kPointColumns);
    std::string out;
    writer.AppendHeader(out);
    std::string time;
    ForPointsInRange(series_, xAxis->range(),
                     [&](const ExplorerSeries& s, std::uint32_t t, double v) {
                         time = IsoTime(t);
                         const std::array cells = {ExportCell::Str(time), ExportCell::Str(s.name),
                                                   ExportCell::Num(v), ExportCell::Str(s.unit)};
                         writer.AppendRow(out, cells);
                     });
    return out;
}

QByteArray TelemetryPlot::Png() {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // Drawn at the widget's size straight into memory; no file is involved.
    toPixmap(width(), height()).save(&buffer, "PNG");
    return bytes;
}

QByteArray TelemetryPlot::Svg() {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QSvgGenerator svg;
    svg.setOutputDevice(&buffer);
    svg.setSize(size());
    svg.setViewBox(rect());
    svg.setTitle("NOVARIK-1B telemetry");
    QCPPainter painter(&svg);
    toPainter(&painter, width(), height());
    // The generator writes out the document when painting ends, so this must come before bytes is
    // returned.
    painter.end();
    return bytes;
}

// Moves the crosshair to the given place and builds the readout from the sample of each series
// nearest in time. The value only places the horizontal line; the numbers come from the series.
void TelemetryPlot::PointAt(double time, double value) {
    QStringList parts{UtcText(time, "yyyy-MM-dd hh:mm:ss") + " UTC"};
    for (const ExplorerSeries* s : series_) {
        if (s->times.empty()) continue;
        auto it = std::lower_bound(s->times.begin(), s->times.end(), time,
                                   [](std::uint32_t a, double b) { return a < b; });
        // The search gives the first sample at or after the time; step back if there is none or
        // the one before is closer. With samples at 100 and 110, 103 takes 100, and 105, a tie,
        // takes 110.
        if (it == s->times.end() || (it != s->times.begin() && time - *(it - 1) < *it - time)) --it;
        // Only a point near the crosshair counts, not one from another pass.
        if (std::abs(*it - time) > kPassGapSeconds) continue;
        const double v = s->values[static_cast<std::size_t>(it - s->times.begin())];
        parts << QString::fromStdString(s->name) + " " + QString::number(v, 'f', 3) +
                     (s->unit.empty() ? QString() : " " + QString::fromStdString(s->unit));
    }
    readout_ = parts.join("   ");
    crossV_->point1->setCoords(time, 0);
    crossV_->point2->setCoords(time, 1);
    // The value is in units of yAxis, so with separate axes the horizontal line is read on the
    // first series' axis.
    crossH_->point1->setAxes(xAxis, yAxis);
    crossH_->point2->setAxes(xAxis, yAxis);
    crossH_->point1->setCoords(xAxis->range().lower, value);
    crossH_->point2->setCoords(xAxis->range().upper, value);
    crossText_->setText(readout_);
    emit ReadoutChanged(readout_);
    ShowCrosshair(true);
}

// Repaints the overlay layer alone, which keeps the crosshair quick while the mouse moves over
// many points.
void TelemetryPlot::ShowCrosshair(bool shown) {
    for (QCPAbstractItem* item :
         {static_cast<QCPAbstractItem*>(crossV_), static_cast<QCPAbstractItem*>(crossH_),
          static_cast<QCPAbstractItem*>(crossText_)})
        item->setVisible(shown);
    layer("overlay")->replot();
}

// The mode is set before the base class sees the press, since that is where it starts either the
// rectangle or the drag.
void TelemetryPlot::mousePressEvent(QMouseEvent* event) {
    // Shift with a drag draws a band to zoom into; a plain drag pans.
    setSelectionRectMode((event->modifiers() & Qt::ShiftModifier) ? QCP::srmZoom : QCP::srmNone);
    QCustomPlot::mousePressEvent(event);
}

// The base class goes first: during a drag it moves the time axis, and the pixel must be converted
// with the new range. Outside the axis rectangle the crosshair stays where it was last.
void TelemetryPlot::mouseMoveEvent(QMouseEvent* event) {
    QCustomPlot::mouseMoveEvent(event);
    const QPointF at = event->position();
    if (!axisRect()->rect().contains(at.toPoint()) || series_.empty()) return;
    PointAt(xAxis->pixelToCoord(at.x()), yAxis->pixelToCoord(at.y()));
}

// Hides the crosshair only; readout_ keeps its last text and ReadoutChanged is not emitted.
void TelemetryPlot::leaveEvent(QEvent* event) {
    QCustomPlot::leaveEvent(event);
    ShowCrosshair(false);
}

}  // namespace novarik::ui
