// The template refresh: at every start the files shipped in "backassets" beside the executable
// are copied into the data root's Templates folder when missing there, and replace the copy
// there when its content differs. Files of Templates that backassets does not hold (the user's
// own userbg.png among them) are never touched.
#pragma once

#include <string>

#include "perror/perror.hpp"

namespace zm::core {

// Refreshes GetTemplateDirPath() from backassets beside the executable. The only error is
// 4097 "Failed to get exec path"; every problem with one file is logged and skipped.
Result<> UpdateAssets();

// The refresh itself, from srcDir into dstDir. A missing srcDir is a warning.
void UpdateAssetsFrom(const std::string& srcDir, const std::string& dstDir);

}  // namespace zm::core
