/*
 * Turns pane rows into NamedRows and resolves typed names against them. Each name is split into
 * path components and tried in three ways. A file match means a row in exactly the typed folder
 * that answers to the last component. A whole-name match means a row answering to the full typed
 * text. A folder match means any row whose path starts with all the components. File matches win,
 * then whole-name matches, then the folder's rows. MatchAllRows merges the results of several
 * names into one sorted list without duplicates.
 */
#include "ui/row_match.h"

#include <algorithm>

namespace vkm {

namespace {

bool AnswersTo(const NamedRow& r, std::string_view name) {
    // A name matches only by exact, case-sensitive equality with one of the row's names.
    return std::find(r.names.begin(), r.names.end(), name) != r.names.end();
}

std::string Shown(const NamedRow& r) {
    std::string t;
    // Each component is followed by a backslash, then the first name, as in "ASIA\JAPAN\TOYOTA".
    for (const std::string& c : r.path) t += c + "\\";
    return t + (r.names.empty() ? std::string() : r.names.front());
}

}  // namespace

NamedRow NamedRowOf(const FAT_ShowItem& row) {
    NamedRow n;
    // The path is capped at kMaxShowDepth even if ShowDepth is larger.
    n.path.assign(row.ShowPath.begin(), row.ShowPath.begin() + std::min<size_t>(row.ShowDepth, kMaxShowDepth));
    n.names.push_back(row.ShowName);
    // Merged rows join their entries' names with " / ".
    size_t from = 0;
    // Only merged rows are split. When the separator is missing the whole name is pushed again and
    // the loop ends.
    while (row.ShowEntries.size() > 1) {
        const size_t at = row.ShowName.find(" / ", from);
        n.names.push_back(row.ShowName.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) break;
        from = at + 3;
    }
    return n;
}

std::vector<std::string> PathComponents(std::string_view path) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : path) {
        if (c == '\\' || c == '/') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

std::vector<uint32_t> MatchRows(std::span<const NamedRow> rows, std::string_view name, std::string* error) {
    // A leading separator asks for a folder, so file matching is skipped for it.
    const bool folderOnly = !name.empty() && (name[0] == '\\' || name[0] == '/');
    const std::vector<std::string> want = PathComponents(name);
    if (want.empty()) {
        *error = "empty name";
        return {};
    }
    std::vector<uint32_t> files, folder, whole;
    // dirs holds every component but the last. For "ASIA\JAPAN\TOYOTA" it is {ASIA, JAPAN}.
    const std::vector<std::string> dirs(want.begin(), want.end() - 1);
    for (uint32_t i = 0; i < rows.size(); ++i) {
        const NamedRow& r = rows[i];
        // The row's path must begin with all typed components; deeper rows count too.
        if (r.path.size() >= want.size() && std::equal(want.begin(), want.end(), r.path.begin())) folder.push_back(i);
        if (folderOnly) continue;
        // A shown name may itself hold a "/" ("HONDA / ACURA").
        if (AnswersTo(r, name)) whole.push_back(i);
        // With no folder typed, a row in any folder may match by its last component.
        if (AnswersTo(r, want.back()) && (dirs.empty() || dirs == r.path)) files.push_back(i);
    }
    // "HONDA / ACURA" splits into "HONDA " and " ACURA", which name nothing, so the whole-text
    // match is used instead.
    if (files.empty()) files = whole;
    if (!files.empty()) {
        // A bare name found in several folders is refused; with a folder typed, every match is
        // returned.
        if (files.size() > 1 && want.size() == 1) {
            *error = "\"" + std::string(name) + "\" names " + std::to_string(files.size()) + " files; give its folder too:";
            for (uint32_t i : files) *error += "\n  " + Shown(rows[i]);
            return {};
        }
        return files;
    }
    // A folder with no rows also gives no rows and this message.
    if (folder.empty()) *error = "nothing on the card is named \"" + std::string(name) + "\" (see vkm ls)";
    return folder;
}

bool MatchAllRows(std::span<const NamedRow> rows, std::span<const std::string> names, std::vector<uint32_t>* out,
                  std::vector<std::string>* errors) {
    bool ok = true;
    for (const std::string& n : names) {
        std::string err;
        const std::vector<uint32_t> got = MatchRows(rows, n, &err);
        if (got.empty()) {
            errors->push_back(err);
            ok = false;
        }
        out->insert(out->end(), got.begin(), got.end());
    }
    // Sorting and unique together remove rows named twice and give table order.
    std::sort(out->begin(), out->end());
    out->erase(std::unique(out->begin(), out->end()), out->end());
    return ok;
}

}  // namespace vkm
