// Spare capacity for the large buffers of a document: the file's bytes on their way in and out,
// the UTF-16 text and the element index. Internal to src/xml.
//
// Every exported call loads a property file into a new document and drops it at the end. Without
// this, a file of a few hundred kilobytes would have its buffers mapped, faulted in page by page
// and handed back to the system on every call, which costs more than reading and parsing the
// file. A document therefore hands its buffers on to the next one when it is done with them.
//
// Only capacity is kept: a buffer is emptied before it is stored, so nothing of one file (nor of
// one call) can reach another; every file is still read and parsed afresh. At most one spare of
// each kind is kept, of at most kMaxSpareBytes; a larger buffer is freed as usual. When two
// buffers compete for a place, the larger one stays. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "xml/xml_index.h"

namespace qlx::xml {

constexpr size_t kMaxSpareBytes = size_t{4} << 20;

// An empty buffer, with the capacity of the spare bytes when there is one.
std::string TakeSpareBytes();
// Empties `buffer` and gives it room for `count` elements: when it has less, the spare takes its
// place if that is larger (and the old buffer becomes the spare if it is the larger one), and
// only then is more memory asked for.
void ReserveWithSpare(std::u16string& buffer, size_t count);
void ReserveWithSpare(std::vector<XmlNode>& buffer, size_t count);

// Empties `buffer` and keeps its capacity as the spare when it is within the bound and larger
// than the spare held; `buffer` is left empty either way (and without capacity when it was kept).
void KeepSpare(std::string& buffer) noexcept;
void KeepSpare(std::u16string& buffer) noexcept;
void KeepSpare(std::vector<XmlNode>& buffer) noexcept;

}  // namespace qlx::xml
