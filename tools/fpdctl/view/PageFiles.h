// The page's files, embedded in fpdctl at build time (page/, by
// cmake/EmbedFiles.cmake), so that the view works offline.
#ifndef FPDCTL_VIEW_PAGEFILES_H
#define FPDCTL_VIEW_PAGEFILES_H

#include <cstddef>
#include <string>

namespace fpdctl {
namespace view {

struct PageFile {
    const char* name;  // "index.html", "main.js", ...
    const unsigned char* data;
    size_t size;
};

// Null when there is no such file.
const PageFile* FindPageFile(const std::string& name);

}  // namespace view
}  // namespace fpdctl

#endif
