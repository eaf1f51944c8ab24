// Experiment files: the TOML read field by field into a log run, each fault
// said with its place, its field and why. The sensors and conditions are
// checked by the same code as log's --sensor and --start-on.
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include "experiment.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <type_traits>

#include "channels.h"
#include "errors.h"
#include "format.h"
#include "log_limits.h"
#include "sensor.h"
#include "toml_shelter.h"
#include "trigger.h"

namespace acq {

namespace {

// A file larger than this is no lab practical: it is refused before it is read.
constexpr std::streamoff MOST_FILE_BYTES = 1 << 20;

// A line of 0 or less means that no place is known, as when the file cannot be opened: then the
// file's name stands alone. Otherwise ("lab.toml", 3, 7) gives "lab.toml:3:7".
std::string Where(const std::string& file, int line, int column) {
    if (line <= 0) return file;
    return file + ":" + std::to_string(line) + ":" + std::to_string(column);
}

// The words are made to fit WrongType's sentence, as in "is a string, give a number".
const char* TypeWord(toml::node_type type) {
    switch (type) {
        case toml::node_type::table: return "a table";
        case toml::node_type::array: return "an array";
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "a whole number";
        case toml::node_type::floating_point: return "a number";
        case toml::node_type::boolean: return "a boolean";
        case toml::node_type::date: return "a date";
        case toml::node_type::time: return "a time";
        case toml::node_type::date_time: return "a date and time";
        default: return "nothing";
    }
}

// tolower is undefined for a negative char, so each byte passes through unsigned char first; bytes
// of UTF-8 text can be negative where char is signed.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The words a field takes, with what each means.
template <typename T>
struct Choice {
    // Matched exactly, case included, by Reader::Word, and listed in its message when nothing
    // matches.
    const char* word;
    T value;
};
constexpr Choice<PlotLayout> LAYOUTS[] = {{"auto", PlotLayout::Auto},
                                          {"stacked", PlotLayout::Stacked},
                                          {"by-range", PlotLayout::ByRange},
                                          {"one-axis", PlotLayout::OneAxis}};
constexpr Choice<CsvDialect> DIALECTS[] = {{"plain", CSV_PLAIN}, {"french", CSV_FRENCH}};
// These words, and KINDS below, carry no value: the word itself becomes the first part of the text
// given to ParseSensor or ParseCondition.
constexpr const char* LAWS[] = {"linear", "poly", "table"};
constexpr const char* KINDS[] = {"now", "rise", "fall", "up", "down", "after"};

// Joins words for a message, taking plain strings as well as Choice entries. LAWS gives "linear,
// poly or table"; with last set to ", " the whole list is parted by commas.
template <typename List>
std::string Listed(const List& words, const char* last = " or ") {
    std::string text;
    std::size_t n = std::size(words), i = 0;
    for (const auto& word : words) {
        if constexpr (std::is_convertible_v<decltype(word), std::string>) {
            text += word;
        } else {
            text += word.word;
        }
        // i counts the words already written. Of three words, the first leaves i at 1 and gets ",
        // ", the second leaves i at 2 and gets last, and the third gets nothing.
        if (++i < n) text += i + 1 == n ? last : ", ";
    }
    return text;
}

// Used both to refuse unknown keys at the top of the file and to give the hint about misplaced
// ones. A key that ParseExperiment reads must stand here too, or the file is refused before the
// key is reached.
constexpr const char* TOP_LEVEL_KEYS[] = {"title",  "description", "instructions", "module",      "port",
                                          "channels", "interval", "count",        "duration",    "start",
                                          "stop",   "output",      "plot",         "plot_layout", "csv_dialect",
                                          "csv_volts", "wait_device"};

bool IsTopLevelKey(const std::string& word) {
    for (const char* k : TOP_LEVEL_KEYS) {
        if (word == k) return true;
    }
    return false;
}

// Reads one file's tables, knowing the path of each field for the messages.
class Reader {
public:
    explicit Reader(std::string file) : file_(std::move(file)) {}

    // Every refusal of a field ends here. Because it never returns, the code after a check may
    // rely on what was checked, such as a pointer not being null.
    [[noreturn]] void Fail(const toml::source_region& at, const std::string& field, const std::string& why) const {
        throw ExperimentError(file_, static_cast<int>(at.begin.line), static_cast<int>(at.begin.column), field, why);
    }

    // Every key of table is one of known: a typo is an error, never a default.
    // Of several unknown keys the first in the file is said.
    template <typename Keys = std::initializer_list<const char*>>
    void OnlyKnown(const toml::table& table, const std::string& path, const Keys& known) const {
        // The table iterates in the order of its keys' names, not of the file, so the positions
        // are compared to find the first unknown key.
        const toml::key* first = nullptr;
        for (auto&& [key, node] : table) {
            bool found = false;
            for (const char* k : known) found = found || key.str() == k;
            if (!found && (first == nullptr || key.source().begin < first->source().begin)) first = &key;
        }
        if (first == nullptr) return;
        // The parser was given sheltered text, so whatever comes out of it goes through HomeText
        // before it is shown or kept.
        const std::string word = HomeText(first->str());
        std::string keys;
        for (const char* k : known) keys += std::string(keys.empty() ? "" : ", ") + k;
        std::string why = "unknown key \"" + word + "\"; " + (path.empty() ? "the file" : path) + " takes " + keys;
        // TOML puts every key after a [table] header into that table
        if (!path.empty() && IsTopLevelKey(word)) {
            why += " (\"" + word + "\" belongs to the file: write it above the first [table] or [[channels]])";
        }
        Fail(first->source(), Join(path, word), why);
    }

    // At the top of the file the path is empty and the key stands without a dot: ("", "port")
    // gives "port", ("start", "on") gives "start.on".
    static std::string Join(const std::string& path, const std::string& key) {
        return path.empty() ? key : path + "." + key;
    }

    [[noreturn]] void WrongType(const toml::node& node, const std::string& field, const char* wanted) const {
        Fail(node.source(), field, std::string("is ") + TypeWord(node.type()) + ", give " + wanted);
    }

    // An empty string is refused unless the caller allows it. Callers such as Texts rely on this
    // to take an empty result as a key left out.
    std::string String(const toml::node& node, const std::string& field, bool mayBeEmpty = false) const {
        const auto* text = node.as_string();
        if (text == nullptr) WrongType(node, field, "a string");
        if (!mayBeEmpty && text->get().empty()) Fail(node.source(), field, "is empty");
        return HomeText(text->get());
    }

    // Takes a whole number as well as a real one, so interval = 2 is as good as 2.0. Both bounds
    // are allowed values.
    double Number(const toml::node& node, const std::string& field, double low, double high,
                  const char* unit = "") const {
        if (!node.is_number()) WrongType(node, field, "a number");
        double value = *node.value<double>();
        // Written as a negation so that a nan is refused as well: every comparison with it is
        // false. With bounds of -HUGE_VAL and HUGE_VAL this is all that is refused, and infinities
        // pass on to the caller.
        if (!(value >= low && value <= high)) {
            Fail(node.source(), field, ShortestReal(value) + " is outside " + ShortestReal(low) + ".." + ShortestReal(high) + unit);
        }
        return value;
    }

    // A real number is refused even when it is whole, as 10.0 for count.
    long Whole(const toml::node& node, const std::string& field, long low, long high) const {
        if (!node.is_integer()) WrongType(node, field, "a whole number");
        // Compared as long long before it is narrowed, since long has only 32 bits on some
        // platforms and a large value would change on the way.
        long long value = node.as_integer()->get();
        if (value < low || value > high) {
            Fail(node.source(), field, std::to_string(value) + " is outside " + std::to_string(low) + ".." +
                                           std::to_string(high));
        }
        return static_cast<long>(value);
    }

    bool Boolean(const toml::node& node, const std::string& field) const {
        if (!node.is_boolean()) WrongType(node, field, "true or false");
        return node.as_boolean()->get();
    }

    // Turns a word into its value by exact match: "french" gives CSV_FRENCH, while "French" is
    // refused with the list of words.
    template <typename T, std::size_t N>
    T Word(const toml::node& node, const std::string& field, const Choice<T> (&choices)[N]) const {
        std::string word = String(node, field);
        for (const Choice<T>& c : choices) {
            if (word == c.word) return c.value;
        }
        Fail(node.source(), field, "is " + Listed(choices) + ", not \"" + word + "\"");
    }

    // A string for both languages, or a table {fr = "...", en = "..."}; a
    // language left out shows the other's text.
    Text Texts(const toml::node& node, const std::string& field) const {
        if (node.is_string()) {
            std::string text = String(node, field);
            return {text, text};
        }
        const auto* table = node.as_table();
        if (table == nullptr) WrongType(node, field, "a string or a table with fr and en");
        OnlyKnown(*table, field, {"fr", "en"});
        // String refuses an empty text, so an empty member below means that its key was absent.
        // Both absent is refused first; after that at least one text is there to fill in the
        // other: { en = "Pendulum" } gives "Pendulum" in both languages.
        Text text;
        if (const auto* fr = table->get("fr")) text.fr = String(*fr, field + ".fr");
        if (const auto* en = table->get("en")) text.en = String(*en, field + ".en");
        if (text.fr.empty() && text.en.empty()) Fail(node.source(), field, "gives neither fr nor en");
        if (text.fr.empty()) text.fr = text.en;
        if (text.en.empty()) text.en = text.fr;
        return text;
    }

    const std::string& File() const { return file_; }

private:
    std::string file_;
};

// The sensor in log --sensor's text, without its name (the run adds the
// name of the reader's language).
//   linear (0.5,0) (4.5,100) kPa -> "linear:0.5,0:4.5,100:kPa"
std::string SensorText(const Sensor& sensor) {
    // Coefficients share a single ':' field, as in "poly:0,2.5:kPa", whereas each point takes a
    // field of its own. Since the unit comes last, ExperimentLog can add ':' and a name to the
    // end.
    std::string text = sensor.law == SensorLaw::Linear ? "linear" : sensor.law == SensorLaw::Table ? "table" : "poly";
    if (sensor.law == SensorLaw::Polynomial) {
        text += ":";
        for (std::size_t i = 0; i < sensor.coefficients.size(); ++i) {
            text += (i ? "," : "") + ShortestReal(sensor.coefficients[i]);
        }
    }
    for (const SensorPoint& p : sensor.points) text += ":" + ShortestReal(p.volts) + "," + ShortestReal(p.value);
    return text + ":" + sensor.unit;
}

// A name or a unit goes into the sensor's text, whose fields ':' parts.
void PlainText(const Reader& reader, const toml::node& node, const std::string& field, const Text& text) {
    // Both languages are checked, whichever the run will use, so a file cannot load well in one
    // language and fail in the other.
    for (const std::string* t : {&text.fr, &text.en}) {
        if (t->find(':') != std::string::npos) reader.Fail(node.source(), field, "\"" + *t + "\": a ':' cannot be part of it");
    }
}

[[noreturn]] void WrongSensorType(const Reader& r, const toml::node& node, const std::string& field) {
    r.WrongType(node, field, "a sensor's text (as \"temperature\") or a table (preset, or law, points, unit)");
}

// A sensor as log --sensor's text, or as fields: a preset, or a law with its
// points or coefficients and a unit; its name in one or both languages.
void ReadSensor(const Reader& r, const toml::node& node, const std::string& field, ExperimentChannel& channel) {
    // Three ways in, a text, a preset, or a law with its fields, and one way out: channel.sensor
    // holds the text without a name, and channel.sensorName the name that serves when the channel
    // has none of its own.
    std::string error;
    if (node.is_string()) {
        std::string text = r.String(node, field);
        // The text is parsed and written anew rather than kept, because its name must come off:
        // ExperimentLog puts a name in that place later.
        auto sensor = ParseSensor(text, error);
        if (!sensor) r.Fail(node.source(), field, error);
        channel.sensor = SensorText(*sensor);
        channel.sensorName = {sensor->name, sensor->name};
        return;
    }
    const auto* table = node.as_table();
    if (table == nullptr) WrongSensorType(r, node, field);
    r.OnlyKnown(*table, field, {"preset", "law", "points", "coefficients", "unit", "name"});
    // A key that is absent gives a null pointer. All are fetched first so that combinations can be
    // judged before any value is read.
    const toml::node* preset = table->get("preset");
    const toml::node* law = table->get("law");
    const toml::node* points = table->get("points");
    const toml::node* coefficients = table->get("coefficients");
    const toml::node* unit = table->get("unit");
    const toml::node* name = table->get("name");
    Sensor sensor;
    if (preset != nullptr) {
        if (law != nullptr) r.Fail(law->source(), field + ".law", "a preset has its own law: give preset or law, not both");
        // The keys a preset already settles are refused rather than ignored, so nobody believes a
        // unit was changed when it was not. Only name may go with a preset.
        for (auto [other, key] : {std::pair{points, "points"}, {coefficients, "coefficients"}, {unit, "unit"}}) {
            if (other != nullptr) r.Fail(other->source(), field + "." + key, "a preset has its own " + std::string(key));
        }
        std::string word = r.String(*preset, field + ".preset");
        auto found = SensorPreset(word);
        if (!found) r.Fail(preset->source(), field + ".preset", "unknown preset \"" + word + "\"; presets: " + Listed(SensorPresetWords(), ", "));
        sensor = *found;
    } else {
        if (law == nullptr) r.Fail(node.source(), field, "give its preset, or its law (" + Listed(LAWS) + ") and unit");
        std::string word = r.String(*law, field + ".law");
        bool known = false;
        for (const char* l : LAWS) known = known || word == l;
        if (!known) r.Fail(law->source(), field + ".law", "is " + Listed(LAWS) + ", not \"" + word + "\"");
        const bool poly = word == "poly";
        // A poly law takes coefficients and the other two take points, so each law has one list it
        // needs and one it must not have.
        const toml::node* needed = poly ? coefficients : points;
        const toml::node* refused = poly ? points : coefficients;
        const char* neededKey = poly ? "coefficients" : "points";
        // Tested before the missing list, so that a poly law given points is told that it takes
        // coefficients, rather than just that something is missing.
        if (refused != nullptr) {
            r.Fail(refused->source(), field + "." + (poly ? "points" : "coefficients"),
                   "a " + word + " law takes " + neededKey + ", not these");
        }
        if (needed == nullptr) r.Fail(node.source(), field, "a " + word + " law needs its " + neededKey);
        if (unit == nullptr) r.Fail(node.source(), field, "needs its unit, as unit = \"kPa\"");
        std::string unitText = r.String(*unit, field + ".unit");
        // The unit goes into a text where ':' parts the fields and ',' the numbers, so either sign
        // inside it would blur where it ends.
        if (unitText.find_first_of(":,") != std::string::npos) {
            r.Fail(unit->source(), field + ".unit", "\"" + unitText + "\": ':' and ',' cannot be part of a unit");
        }
        // the text log --sensor takes, so that one set of rules judges both
        std::string text = word;
        const std::string neededField = field + "." + neededKey;
        const auto* list = needed->as_array();
        if (list == nullptr) r.WrongType(*needed, neededField, poly ? "an array of numbers" : "an array of [volts, value] pairs");
        if (list->empty()) r.Fail(needed->source(), neededField, "is empty");
        if (poly) text += ":";
        for (std::size_t i = 0; i < list->size(); ++i) {
            const toml::node& item = *list->get(i);
            const std::string itemField = neededField + "[" + std::to_string(i) + "]";
            if (poly) {
                // The infinite bounds leave the judging of the value to ParseSensor; here the item
                // only has to be a number and not a nan.
                text += (i ? "," : "") + ShortestReal(r.Number(item, itemField, -HUGE_VAL, HUGE_VAL));
                continue;
            }
            const auto* pair = item.as_array();
            if (pair == nullptr || pair->size() != 2) {
                r.Fail(item.source(), itemField, "is not a point: give [volts, value], as [0.5, 0]");
            }
            text += ":" + ShortestReal(r.Number(*pair->get(0), itemField + "[0]", -HUGE_VAL, HUGE_VAL)) + "," +
                    ShortestReal(r.Number(*pair->get(1), itemField + "[1]", -HUGE_VAL, HUGE_VAL));
        }
        text += ":" + unitText;
        auto parsed = ParseSensor(text, error);
        // ParseSensor judges the text as a whole, so its complaint is placed at the list and not
        // at one of its items.
        if (!parsed) r.Fail(needed->source(), neededField, error);
        sensor = *parsed;
        // The text built above has no name, so this one stands for both languages until a name
        // key, or the channel's own name, takes its place.
        sensor.name = "Valeur";
    }
    channel.sensor = SensorText(sensor);
    channel.sensorName = {sensor.name, sensor.name};
    if (name != nullptr) {
        // Replaces the default or the preset's name. The colon check is needed since this name may
        // end up in the sensor's text.
        channel.sensorName = r.Texts(*name, field + ".name");
        PlainText(r, *name, field + ".name", channel.sensorName);
    }
}

// Fills out.channels in the order of the file. Each entry is checked whole before it is added, and
// its faults carry its index, counted from 0, as channels[1].sensor.
void ReadChannels(const Reader& r, const toml::node& node, Experiment& out) {
    const auto* list = node.as_array();
    if (list == nullptr) r.WrongType(node, "channels", "an array of tables, [[channels]]");
    if (list->empty()) r.Fail(node.source(), "channels", "is empty: give one channel or more");
    for (std::size_t i = 0; i < list->size(); ++i) {
        const toml::node& item = *list->get(i);
        const std::string field = "channels[" + std::to_string(i) + "]";
        const auto* table = item.as_table();
        if (table == nullptr) r.WrongType(item, field, "a table with its channel");
        r.OnlyKnown(*table, field, {"channel", "name", "sensor"});
        const toml::node* word = table->get("channel");
        if (word == nullptr) r.Fail(item.source(), field, "needs its channel, as channel = \"a0\" (0..7, a0..a7, b0..b5)");
        std::string text;
        // A bare number is turned into text so that 0 and "0" take the same path through
        // ParseChannels.
        if (word->is_integer()) {
            text = std::to_string(word->as_integer()->get());
        } else if (word->is_string()) {
            text = r.String(*word, field + ".channel");
        } else {
            r.WrongType(*word, field + ".channel", "a channel, as \"a0\", \"b3\" or 0");
        }
        std::vector<Channel> named;
        // ParseChannels knows only command lines; its UsageError is caught here and thrown again
        // with the place in the file.
        try {
            named = ParseChannels({text}, {});
        } catch (const UsageError& e) {
            r.Fail(word->source(), field + ".channel", e.what());
        }
        // ParseChannels may make several channels of one text, but an entry has one name and one
        // sensor, so it must come to exactly one.
        if (named.size() != 1) {
            r.Fail(word->source(), field + ".channel", "\"" + text + "\" names " + std::to_string(named.size()) +
                                                           " channels: give one per entry");
        }
        ExperimentChannel channel;
        channel.id = named[0].Id();
        // Ids are compared, not the words as written, so two spellings that parse to the same
        // channel are still found to be a duplicate.
        for (std::size_t j = 0; j < out.channels.size(); ++j) {
            if (out.channels[j].id == channel.id) {
                r.Fail(word->source(), field + ".channel", channel.id + " is channels[" + std::to_string(j) + "] already");
            }
        }
        // Name and sensor are for analog inputs alone. ExperimentLog leans on this: it writes any
        // named channel as a sensor in volts.
        const bool binary = named[0].kind == ChannelKind::BinaryInput;
        if (const toml::node* sensor = table->get("sensor")) {
            if (binary) r.Fail(sensor->source(), field + ".sensor", "a sensor goes on an analog input, 0..7");
            ReadSensor(r, *sensor, field + ".sensor", channel);
        }
        if (const toml::node* name = table->get("name")) {
            if (binary) r.Fail(name->source(), field + ".name", "a binary input keeps the library's name");
            channel.name = r.Texts(*name, field + ".name");
            PlainText(r, *name, field + ".name", channel.name);
        }
        out.channels.push_back(std::move(channel));
    }
}

// A condition as log's --start-on text, or as fields that make that text.
// Returns the text; pre is read only for the start.
std::string ReadCondition(const Reader& r, const toml::node& node, const std::string& field,
                          const Experiment& out, long* pre) {
    std::string text;
    // at and atField follow the narrowest part of the file that a later fault can be pinned on:
    // the whole condition at first, then its on or kind key.
    const toml::node* at = &node;
    std::string atField = field;
    std::vector<std::pair<const toml::node*, std::string>> parts;  // the fields that made the text
    if (node.is_string()) {
        text = r.String(node, field);
    } else if (const auto* table = node.as_table()) {
        // A null pre marks a stop condition, where the pre key is refused as unknown; rows from
        // before the event have a meaning only at the start.
        if (pre != nullptr) {
            r.OnlyKnown(*table, field, {"on", "kind", "channel", "level", "hysteresis", "seconds", "pre"});
            if (const toml::node* n = table->get("pre")) *pre = r.Whole(*n, field + ".pre", 0, MOST_PRE_ROWS);
        } else {
            r.OnlyKnown(*table, field, {"on", "kind", "channel", "level", "hysteresis", "seconds"});
        }
        const toml::node* on = table->get("on");
        const toml::node* kind = table->get("kind");
        if (on != nullptr && kind != nullptr) r.Fail(kind->source(), field + ".kind", "give on or kind, not both");
        if (on != nullptr) {
            text = r.String(*on, field + ".on");
            at = on;
            atField = field + ".on";
        } else if (kind != nullptr) {
            std::string word = r.String(*kind, field + ".kind");
            bool known = false;
            for (const char* k : KINDS) known = known || word == k;
            if (!known) r.Fail(kind->source(), field + ".kind", "is " + Listed(KINDS) + ", not \"" + word + "\"");
            const bool level = word == "rise" || word == "fall";
            const bool edge = word == "up" || word == "down";
            // wanted says that the kind may have the field, needed that it must. Only hysteresis
            // is wanted without being needed, for rise and fall.
            struct Part {
                const char* key;
                bool wanted;
                bool needed;
            };
            // The order here is the order in the text: kind "rise" with channel 0, level 2.5 and
            // hysteresis 0.1 gives "rise:0:2.5:0.1". Moving a row would change what the condition
            // says.
            const Part fields[] = {{"channel", level || edge, level || edge},
                                   {"level", level, level},
                                   {"hysteresis", level, false},
                                   {"seconds", word == "after", word == "after"}};
            text = word;
            for (const Part& p : fields) {
                const toml::node* n = table->get(p.key);
                // A field that does not belong to the kind is refused rather than dropped, as a
                // level on "up" would otherwise seem to have an effect.
                if (n != nullptr && !p.wanted) {
                    r.Fail(n->source(), field + "." + p.key, "a " + word + " condition takes no " + p.key);
                }
                if (n == nullptr && p.needed) r.Fail(node.source(), field, "a " + word + " condition needs its " + p.key);
                if (n == nullptr) continue;
                std::string piece;
                if (std::string(p.key) == "channel") {
                    piece = n->is_integer() ? std::to_string(n->as_integer()->get()) : r.String(*n, field + ".channel");
                } else {
                    piece = ShortestReal(r.Number(*n, field + "." + p.key, -HUGE_VAL, HUGE_VAL));
                }
                text += ":" + piece;
                // Kept so that a fault found later in the joined text can be traced back to the
                // field it came from.
                parts.push_back({n, field + "." + p.key});
            }
            at = kind;
            atField = field + ".kind";
        } else {
            r.Fail(node.source(), field, "give on = \"...\" (as --start-on takes it) or kind = \"...\" with its fields");
        }
    } else {
        r.WrongType(node, field, "a condition's text (as \"rise:0:2.5\") or a table");
    }
    std::string error;
    auto condition = ParseCondition(text, error);
    if (!condition) {
        // the field whose text the rule names, else the condition itself
        for (const auto& [n, partField] : parts) {
            // The piece has to be rebuilt just as it was when the text was made, or the search in
            // the message would miss it. If the message quotes '2.5' and level gave that piece,
            // the fault is placed at level; when several fields gave the same piece, the first is
            // named.
            std::string piece = n->is_string() ? HomeText(n->as_string()->get())
                                : n->is_integer() ? std::to_string(n->as_integer()->get())
                                                  : ShortestReal(*n->value<double>());
            if (error.find("'" + piece + "'") != std::string::npos) r.Fail(n->source(), partField, error);
        }
        r.Fail(at->source(), atField, error);
    }
    // A condition without a channel has nothing to look up. One that names a channel must name one
    // the experiment reads, so out.channels has to be filled before this runs.
    if (!condition->channel.empty()) {
        bool found = false;
        std::string ids;
        for (const ExperimentChannel& c : out.channels) {
            found = found || c.id == condition->channel;
            ids += (ids.empty() ? "" : ", ") + c.id;
        }
        if (!found) {
            // With kind the fault moves to the channel field; with on, or a plain text, parts is
            // empty and the fault stays where at already points.
            for (const auto& [n, partField] : parts) {
                if (partField == field + ".channel") {
                    at = n;
                    atField = partField;
                }
            }
            r.Fail(at->source(), atField, condition->channel + " is not a channel of this experiment (" + ids + ")");
        }
    }
    // The text is returned as it was given or built; the parsed condition served only for the
    // checks.
    return text;
}

}  // namespace

// what() holds the whole message, such as "lab.toml:3:7: start.level: is empty", while the members
// keep its parts for a caller that shows them in its own way. An empty field is left out together
// with its colon.
ExperimentError::ExperimentError(const std::string& file, int line_, int column_, const std::string& field_,
                                 const std::string& why_)
    : std::runtime_error(Where(file, line_, column_) + ": " + (field_.empty() ? "" : field_ + ": ") + why_),
      line(line_),
      column(column_),
      field(field_),
      why(why_) {}

// Works in a fixed order: shelter the text, parse it, refuse unknown keys, then read the fields.
// The first fault throws, so an Experiment that is returned has passed every check.
Experiment ParseExperiment(std::string_view source, const std::string& name) {
    std::string sheltered;
    int line = 0, column = 0;
    // Must come before the parse: the parser sees only the sheltered text, and HomeText undoes the
    // sheltering on the strings read from it. On failure, line and column tell where the refused
    // character stands.
    if (!ShelterText(source, sheltered, line, column)) {
        throw ExperimentError(name, line, column, "", "a private-use character of plane 15 has no place in an experiment file");
    }
    toml::table root;
    try {
        root = toml::parse(sheltered, name);
    } catch (const toml::parse_error& e) {
        throw ExperimentError(name, static_cast<int>(e.source().begin.line), static_cast<int>(e.source().begin.column),
                              "", HomeText(e.description()));
    }
    Reader r(name);
    r.OnlyKnown(root, "", TOP_LEVEL_KEYS);
    Experiment out;
    out.file = name;
    const toml::source_region top{{1, 1}, {1, 1}, nullptr};
    // A reference into out, so what is set through it below is part of the result. A key that is
    // absent leaves the default of LogOptions.
    LogOptions& log = out.log;

    const toml::node* title = root.get("title");
    if (title == nullptr) r.Fail(top, "title", "missing: every experiment has a title, as title = { fr = \"...\", en = \"...\" }");
    out.title = r.Texts(*title, "title");
    if (const auto* n = root.get("description")) out.description = r.Texts(*n, "description");
    if (const auto* n = root.get("instructions")) out.instructions = r.Texts(*n, "instructions");
    if (const auto* n = root.get("module")) {
        std::string module = r.String(*n, "module");
        // Any case is accepted, as in "acqdrv2", and the upper-case form is what is kept. The
        // message reads the node again to show the word as it was written.
        for (char& c : module) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (module != "ACQDRV1" && module != "ACQDRV2") {
            r.Fail(n->source(), "module", "unknown module \"" + r.String(*n, "module") + "\": ACQDRV1 (COM1) or ACQDRV2 (COM2)");
        }
        out.module = module;
    }
    if (const auto* n = root.get("port")) out.port = r.String(*n, "port");

    const toml::node* channels = root.get("channels");
    if (channels == nullptr) r.Fail(top, "channels", "missing: give each channel in a [[channels]] table");
    // Has to come before start and stop, whose channels are looked up among these.
    ReadChannels(r, *channels, out);

    if (const auto* n = root.get("interval")) log.interval = r.Number(*n, "interval", 0, MOST_INTERVAL_S, " s");
    const toml::node* count = root.get("count");
    const toml::node* duration = root.get("duration");
    if (count != nullptr && duration != nullptr) {
        // The fault is placed at whichever of the two stands later in the file, the one that
        // contradicts what was already said.
        const toml::node* later = count->source().begin > duration->source().begin ? count : duration;
        r.Fail(later->source(), later == count ? "count" : "duration", "give count or duration, not both");
    }
    if (count != nullptr) log.count = r.Whole(*count, "count", 1, static_cast<long>(MOST_COUNT));
    if (duration != nullptr) log.duration = r.Number(*duration, "duration", LEAST_DURATION_S, MOST_DURATION_S, " s");

    // Only start passes a place for pre; stop passes null, which makes that key unknown there.
    if (const auto* n = root.get("start")) log.startOn = ReadCondition(r, *n, "start", out, &log.preRows);
    if (const auto* n = root.get("stop")) log.stopOn = ReadCondition(r, *n, "stop", out, nullptr);

    if (const auto* n = root.get("output")) log.csv = r.String(*n, "output");
    if (const auto* n = root.get("plot")) {
        log.plot = r.String(*n, "plot");
        // The length is tested first, since substr would throw if size() - 4 wrapped round. Case
        // does not matter: "run.SVG" passes, "run.png" does not.
        if (log.plot.size() < 4 || Lower(log.plot.substr(log.plot.size() - 4)) != ".svg") {
            r.Fail(n->source(), "plot", "\"" + log.plot + "\": acq draws SVG only; name the file with .svg");
        }
    }
    if (const auto* n = root.get("plot_layout")) log.layout = r.Word(*n, "plot_layout", LAYOUTS);
    if (const auto* n = root.get("csv_dialect")) log.dialect = r.Word(*n, "csv_dialect", DIALECTS);
    if (const auto* n = root.get("csv_volts")) log.csvVolts = r.Boolean(*n, "csv_volts");
    if (const auto* n = root.get("wait_device")) log.waitDevice = r.Boolean(*n, "wait_device");
    return out;
}

Experiment LoadExperiment(const std::string& path) {
    // Opened as binary so that the size found by seeking matches the bytes that read() delivers,
    // on systems that translate line ends too.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ExperimentError(path, 0, 0, "", "cannot be read");
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // tellg gives -1 when the stream cannot tell its position, as with something that cannot be
    // sought in.
    if (size < 0) throw ExperimentError(path, 0, 0, "", "cannot be read (not a file?)");
    // Tested before the text is allocated, so a huge file costs no memory. Exactly 1 MiB still
    // passes.
    if (size > MOST_FILE_BYTES) throw ExperimentError(path, 0, 0, "", "is larger than 1 MiB: no experiment is that long");
    in.seekg(0);
    std::string text(static_cast<std::size_t>(size), '\0');
    // A read that comes up short counts as a failure, so a file that shrank in the meantime is not
    // parsed in part.
    if (!in.read(text.data(), static_cast<std::streamsize>(size))) throw ExperimentError(path, 0, 0, "", "cannot be read");
    return ParseExperiment(text, path);
}

// Makes the options that a command line with the same words and sensors would give. The language
// matters only for the names, which end up inside the sensor texts.
LogOptions ExperimentLog(const Experiment& experiment, Language language) {
    LogOptions log = experiment.log;
    log.words.clear();
    log.sensors.clear();
    for (const ExperimentChannel& c : experiment.channels) {
        log.words.push_back(c.id);
        // The channel's own name goes before the sensor's, which is used only when this one is
        // empty.
        const std::string& name = c.name.In(language);
        if (!c.sensor.empty()) {
            log.sensors.push_back(c.id + "=" + c.sensor + ":" + (name.empty() ? c.sensorName.In(language) : name));
        } else if (!name.empty()) {
            // a named input in volts: the sensor that changes nothing but the name
            log.sensors.push_back(c.id + "=linear:0,0:1,1:V:" + name);
        }
    }
    log.channels = ParseChannels(log.words, {});
    return log;
}

// The flag wins whenever it is not empty. Only the beginning counts, in lower case: "fr" and
// "fr_FR.UTF-8" give French, and everything else, an empty word included, gives English.
Language ChooseLanguage(const std::string& flag, const std::string& environment) {
    const std::string& word = flag.empty() ? environment : flag;
    return word.rfind("fr", 0) == 0 ? Language::French : Language::English;
}

// The first variable that is set and not empty decides, from the most specific to the most
// general. One that is set but empty is passed over like one that is not set.
std::string EnvironmentLanguage() {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return "";
}

// Builds the same options the run would use and describes those, so the sensor names shown are the
// ones the log will carry in this language.
std::string ExperimentSummary(const Experiment& experiment, Language language) {
    const LogOptions log = ExperimentLog(experiment, language);
    std::string text = "\"" + experiment.title.In(language) + "\": ";
    for (std::size_t i = 0; i < experiment.channels.size(); ++i) {
        const ExperimentChannel& c = experiment.channels[i];
        text += (i ? ", " : "") + c.id;
        for (const std::string& s : log.sensors) {
            // The '=' is part of the comparison so that an id cannot match a longer one that
            // begins with it. A channel without a sensor entry is shown by its id alone.
            if (s.rfind(c.id + "=", 0) != 0) continue;
            std::string error;
            auto sensor = ParseSensor(s.substr(c.id.size() + 1), error);
            if (sensor) text += " " + SensorTitle(*sensor);
        }
    }
    text += ", every " + ShortestReal(log.interval) + " s";
    if (log.count) text += ", " + Counted(*log.count, "row", "rows");
    if (log.duration) text += " for " + ShortestReal(*log.duration) + " s";
    // Starting at once is the plain case and goes unsaid; pre-rows are mentioned only beside a
    // condition.
    if (log.startOn != "now") {
        text += ", start on " + log.startOn;
        if (log.preRows > 0) text += " with " + Counted(log.preRows, "row", "rows") + " before";
    }
    if (!log.stopOn.empty()) text += ", stop on " + log.stopOn;
    // With no count, duration or stop condition, nothing in the experiment ends the run, and the
    // reader is told so.
    if (!log.count && !log.duration && log.stopOn.empty()) text += ", until stopped";
    // A csv of "-" means standard output and is put into words; any other value is shown as the
    // file's name.
    text += ", to " + (log.csv == "-" ? std::string("standard output") : log.csv);
    if (!log.plot.empty()) text += ", plot " + log.plot;
    return text;
}

}  // namespace acq
