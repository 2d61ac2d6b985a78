// YL_exempter: the empty marker base that the key cache shares with the
// password key store and the provider object.
#pragma once

class YL_exempter {
};
