#include "console_text.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "lexer.h"

namespace mote {

namespace rt = mx::rt;

namespace {

std::string lower(std::string_view s) {
    std::string l(s);
    for (char& c : l) c = char(std::tolower(static_cast<unsigned char>(c)));
    return l;
}

// Edits from a to b: insertions, deletions, changes and swaps of two neighbours.
size_t edits(const std::string& a, const std::string& b) {
    const size_t n = a.size(), m = b.size();
    std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
    for (size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (size_t i = 1; i <= n; ++i)
        for (size_t j = 1; j <= m; ++j) {
            const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[n][m];
}

bool starts_with(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

// The table a "must be mono" complaint names: "CLASS: buffer~ > NAME < must be mono".
bool mono_table(std::string_view text, std::string& name) {
    constexpr std::string_view kTail = " < must be mono", kHead = "buffer~ > ";
    if (text.size() < kTail.size() || text.substr(text.size() - kTail.size()) != kTail) return false;
    const size_t at = text.find(kHead);
    if (at == std::string_view::npos) return false;
    const size_t from = at + kHead.size();
    name = std::string(text.substr(from, text.size() - kTail.size() - from));
    return true;
}

// How to mend a table that is not mono: the statement that made it, with one
// channel or the mixdown.
std::string mono_note(const std::string& name, const Patch& patch) {
    std::string file = "FILE";
    auto shown = [&patch](const std::filesystem::path& f) {
        std::filesystem::path rel = patch.folder.empty() ? f : f.lexically_relative(patch.folder);
        return quote_symbol((rel.empty() ? f : rel).string());
    };
    for (const BufferDecl& b : patch.buffers)
        if (b.name == name && b.from_file()) file = shown(b.file);
    for (const TableAtDecl& t : patch.tableAts)
        if (!t.free && t.table.name == name && t.table.from_file() && file == "FILE")
            file = shown(t.table.file);
    const std::string head = "buffer " + quote_symbol(name) + " " + file;
    return ": use `" + head + " 1` or `" + head + " mix`";
}

// A message the class has that is near the one it has not: "CLASS: no method for "SEL"".
std::string method_note(std::string_view text, const std::string& cls, const mx::Object* from) {
    const std::string head = cls + ": no method for \"";
    if (!from || !starts_with(text, head) || text.back() != '"') return {};
    const std::string sel(text.substr(head.size(), text.size() - head.size() - 1));
    rt::ClassInfo info;
    const mx::Class* c = rt::find_class(cls);
    if (!c || !rt::class_info(c, &info)) return {};
    const std::string near = nearest_name(sel, info.messages);
    return near.empty() ? std::string() : "; did you mean " + near + "?";
}

}  // namespace

std::string complaint_head(const Place& place, double ms, std::string (*time_text)(double)) {
    std::string s = "error: " + place.where + ": ";
    if (!place.id.empty()) s += place.id + " (" + place.cls + ") ";
    return s + "at " + time_text(ms) + " ms: ";
}

std::string nearest_name(const std::string& word, const std::vector<std::string>& known) {
    const std::string w = lower(word);
    // Short words have few letters to go wrong.
    const size_t most = w.size() <= 3 ? 1 : std::max<size_t>(2, w.size() / 3);
    std::string best;
    size_t bestEdits = most + 1;
    for (const std::string& k : known) {
        const std::string l = lower(k);
        if (l == w && k != word) return k;  // only the case differs
        // A class without its collection's prefix: flow~ for mote.flow~.
        const size_t dot = l.rfind('.');
        if (dot != std::string::npos && l.substr(dot + 1) == w) return k;
        const size_t e = edits(w, l);
        if (e < bestEdits && k != word) {
            best = k;
            bestEdits = e;
        }
    }
    return best;
}

ConsoleText console_text(const rt::ConsoleLine& line, const Places& places, const Patch& patch, double ms,
                         std::string (*time_text)(double)) {
    const Place* place = nullptr;
    if (line.from) {
        if (auto it = places.objects.find(line.from); it != places.objects.end()) place = &it->second;
    } else if (!places.doing.where.empty()) {
        place = &places.doing;
    }
    const std::string cls = place ? place->cls : std::string();
    // An object's complaints begin with its class's name; its banners do not.
    const bool complaint = line.isError || (!cls.empty() && starts_with(line.text, cls + ": "));
    if (!complaint) return {line.text, false};
    std::string s = place ? complaint_head(*place, ms, time_text) : "error: ";
    s += line.text;
    std::string table;
    if (mono_table(line.text, table)) s += mono_note(table, patch);
    else
        s += method_note(line.text, cls, line.from);
    return {std::move(s), true};
}

}  // namespace mote
