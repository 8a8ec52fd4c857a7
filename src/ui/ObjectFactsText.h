#pragma once

#include "listing/ObjectFacts.h"
#include "storage/ObjectProperties.h"

#include <cstdint>
#include <string>
#include <vector>

// How the window words what it knows of an object: pure functions of the facts
// and the local time zone (asked of the C library on every call), UTF-8 text.

// "0 bytes", "1 byte", "512 bytes"; from 1024 on one decimal of the largest
// binary unit that gives at least 1, then the exact count with its thousands
// grouped: "1.5 MiB (1,572,864 bytes)". Units go up to TiB.
std::string sizeText(std::int64_t bytes);

// The moment as local time with the zone offset then in force: "2024-05-01 14:00:00 +0200".
std::string localTimeText(std::int64_t secondsSinceEpoch);

// The lines a key's tool tip shows: the key, then "Size: ", "Last modified: ",
// "Storage class: " and "ETag: " lines for the facts the listing gave.
std::vector<std::string> factsTooltipLines(const TObjectFacts& facts);

// The same facts on one line for the strip beside the title, joined by ", ".
std::string factsStripText(const TObjectFacts& facts);

// What a HEAD told, on one line: "key: content type text/plain, 5 bytes, modified
// ..., ETag ...", then "metadata name=value; ..." when the object has any.
std::string propertiesStripText(const std::string& key, const TObjectProperties& properties);

// "Share link to key copied; it works until " + localTimeText(expires) + ".".
std::string shareLinkStripText(const std::string& key, std::int64_t expires);
