// Finding card-side rows by what a user types, the same way for every card
// family: a file by a name the row answers to (as the listing shows it),
// optionally behind its folder path ("ASIA\JAPAN\TOYOTA"), or a folder
// ("\ASIA\JAPAN", or a path that names no file) with every row under it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/show_item.h"

namespace vkm {

// A row as the matching sees it: its folder components and the names it
// answers to (the first is the one shown in messages).
struct NamedRow {
    std::vector<std::string> path;
    std::vector<std::string> names;
};

// A pane row: its folder path, and its name as shown ("HONDA / ACURA") and
// each merged entry's name alone ("HONDA", "ACURA").
NamedRow NamedRowOf(const FAT_ShowItem& row);

// Splits a typed path at "\" and "/" (empty components dropped).
std::vector<std::string> PathComponents(std::string_view path);

// The rows (indices into rows, in row order) that `name` stands for. A name
// that names several files without a folder, or nothing, gives no rows and
// the reason in *error.
std::vector<uint32_t> MatchRows(std::span<const NamedRow> rows, std::string_view name, std::string* error);

// Every name's rows, each row once, in row order; the reasons of names that
// matched nothing go to *errors (one line each). False when any name failed.
bool MatchAllRows(std::span<const NamedRow> rows, std::span<const std::string> names, std::vector<uint32_t>* out,
                  std::vector<std::string>* errors);

}  // namespace vkm
