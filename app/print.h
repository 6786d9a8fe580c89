// The printed listing of F8: one line per file of the database, in file-name
// or area order, with a three-line heading, to the printer device. The
// operator can stop it from the keyboard; printer failures stop it with a
// message.
#pragma once

namespace qelmarn::app {

void PrintListing();

}  // namespace qelmarn::app
