// The message table: the system's texts for the error numbers and HRESULTs
// this system and its platform meet, word for word as the system gives them.
#include "platform/messages.h"

#include <algorithm>
#include <iterator>

namespace wq::platform {

namespace {

// One row of the lookup table, pairing a code with its text. The table is a compile-time constant
// and the rows own nothing: each text is a string literal that lives as long as the program, which
// is why system_message_text can hand the pointer out without a copy. A new row goes at the place
// its code demands, not at the end of the table.
struct message {
    // Holds either a plain system error number or a whole HRESULT, both in one unsigned order.
    // HRESULTs of failure have the top bit set, so as unsigned values they sort after all the
    // small numbers: 1921 is followed by 0x80004001. A signed type would make them negative and
    // put them before 0, which would upset the order that the search relies on. A code of the form
    // 0x8007xxxx does not belong here, since the lookup reduces it to its low 16 bits first and
    // would never reach such a row.
    DWORD code;
    // Null-terminated UTF-16. Every text ends in "\r\n", which is part of the message as the
    // system gives it, so a caller that wants to place it inside a line of its own has to cut
    // those two characters off. A full stop before them can't be counted on: the text for 5 has
    // one, the text for 0x80004001 has none.
    const char16_t* text;
};

// Sorted by code.
constexpr message messages[] = {
    {0, u"The operation completed successfully.\r\n"},
    {1, u"Incorrect function.\r\n"},
    {2, u"The system cannot find the file specified.\r\n"},
    {3, u"The system cannot find the path specified.\r\n"},
    {4, u"The system cannot open the file.\r\n"},
    {5, u"Access is denied.\r\n"},
    {6, u"The handle is invalid.\r\n"},
    {8, u"Not enough memory resources are available to process this command.\r\n"},
    {13, u"The data is invalid.\r\n"},
    {14, u"Not enough memory resources are available to complete this operation.\r\n"},
    {15, u"The system cannot find the drive specified.\r\n"},
    {17, u"The system cannot move the file to a different disk drive.\r\n"},
    {19, u"The media is write protected.\r\n"},
    {21, u"The device is not ready.\r\n"},
    {29, u"The system cannot write to the specified device.\r\n"},
    {30, u"The system cannot read from the specified device.\r\n"},
    {31, u"A device attached to the system is not functioning.\r\n"},
    {32, u"The process cannot access the file because it is being used by another process.\r\n"},
    {33, u"The process cannot access the file because another process has locked a portion of the file.\r\n"},
    {38, u"Reached the end of the file.\r\n"},
    {50, u"The request is not supported.\r\n"},
    {53, u"The network path was not found.\r\n"},
    {67, u"The network name cannot be found.\r\n"},
    {80, u"The file exists.\r\n"},
    {82, u"The directory or file cannot be created.\r\n"},
    {86, u"The specified network password is not correct.\r\n"},
    {87, u"The parameter is incorrect.\r\n"},
    {109, u"The pipe has been ended.\r\n"},
    {112, u"There is not enough space on the disk.\r\n"},
    {120, u"This function is not supported on this system.\r\n"},
    {122, u"The data area passed to a system call is too small.\r\n"},
    {123, u"The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {126, u"The specified module could not be found.\r\n"},
    {127, u"The specified procedure could not be found.\r\n"},
    {145, u"The directory is not empty.\r\n"},
    {161, u"The specified path is invalid.\r\n"},
    {170, u"The requested resource is in use.\r\n"},
    {183, u"Cannot create a file when that file already exists.\r\n"},
    {206, u"The filename or extension is too long.\r\n"},
    {223, u"The file size exceeds the limit allowed and cannot be saved.\r\n"},
    {234, u"More data is available.\r\n"},
    {258, u"The wait operation timed out.\r\n"},
    {259, u"No more data is available.\r\n"},
    {267, u"The directory name is invalid.\r\n"},
    {288, u"Attempt to release mutex not owned by caller.\r\n"},
    {995, u"The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {997, u"Overlapped I/O operation is in progress.\r\n"},
    {1004, u"Invalid flags.\r\n"},
    {1008, u"An attempt was made to reference a token that does not exist.\r\n"},
    {1009, u"The configuration registry database is corrupt.\r\n"},
    {1010, u"The configuration registry key is invalid.\r\n"},
    {1011, u"The configuration registry key could not be opened.\r\n"},
    {1012, u"The configuration registry key could not be read.\r\n"},
    {1013, u"The configuration registry key could not be written.\r\n"},
    {1018, u"Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
    {1114, u"A dynamic link library (DLL) initialization routine failed.\r\n"},
    {1117, u"The request could not be performed because of an I/O device error.\r\n"},
    {1167, u"The device is not connected.\r\n"},
    {1168, u"Element not found.\r\n"},
    {1223, u"The operation was canceled by the user.\r\n"},
    {1247, u"An attempt was made to perform an initialization operation when initialization has already been completed.\r\n"},
    {1314, u"A required privilege is not held by the client.\r\n"},
    {1326, u"The user name or password is incorrect.\r\n"},
    {1332, u"No mapping between account names and security IDs was done.\r\n"},
    {1337, u"The security ID structure is invalid.\r\n"},
    {1359, u"An internal error occurred.\r\n"},
    {1400, u"Invalid window handle.\r\n"},
    {1407, u"Cannot find window class.\r\n"},
    {1411, u"Class does not exist.\r\n"},
    {1450, u"Insufficient system resources exist to complete the requested service.\r\n"},
    {1460, u"This operation returned because the timeout period expired.\r\n"},
    {1630, u"Data of this type is not supported.\r\n"},
    {1722, u"The RPC server is unavailable.\r\n"},
    {1726, u"The remote procedure call failed.\r\n"},
    {1812, u"The specified image file did not contain a resource section.\r\n"},
    {1813, u"The specified resource type cannot be found in the image file.\r\n"},
    {1814, u"The specified resource name cannot be found in the image file.\r\n"},
    {1815, u"The specified resource language ID cannot be found in the image file.\r\n"},
    {1921, u"The name of the file cannot be resolved by the system.\r\n"},
    {0x80004001, u"Not implemented\r\n"},
    {0x80004002, u"No such interface supported\r\n"},
    {0x80004003, u"Invalid pointer\r\n"},
    {0x80004004, u"Operation aborted\r\n"},
    {0x80004005, u"Unspecified error\r\n"},
    {0x8000FFFF, u"Catastrophic failure\r\n"},
    {0x80010009, u"The data packet with the marshalled parameter data is incorrect.\r\n"},
    {0x8001000B, u"The client (caller) cannot marshall the parameter data - low memory, etc.\r\n"},
    {0x8001000D, u"The server (callee) cannot marshall the return data - low memory, etc.\r\n"},
    {0x80010105, u"The server threw an exception.\r\n"},
    {0x80010106, u"Cannot change thread mode after it is set.\r\n"},
    {0x80010108, u"The object invoked has disconnected from its clients.\r\n"},
    {0x8001010A, u"The message filter indicated that the application is busy.\r\n"},
    {0x80020003, u"Member not found.\r\n"},
    {0x80020005, u"Type mismatch.\r\n"},
    {0x80020006, u"Unknown name.\r\n"},
    {0x80020008, u"Bad variable type.\r\n"},
    {0x80020009, u"Exception occurred.\r\n"},
    {0x8002000E, u"Invalid number of parameters.\r\n"},
    {0x80040110, u"Class does not support aggregation (or class object is remote)\r\n"},
    {0x80040111, u"ClassFactory cannot supply requested class\r\n"},
    {0x80040150, u"Could not read key from registry\r\n"},
    {0x80040153, u"Invalid value for registry\r\n"},
    {0x80040154, u"Class not registered\r\n"},
    {0x800401F0, u"CoInitialize has not been called.\r\n"},
    {0x800401F3, u"Invalid class string\r\n"},
    {0x800401F9, u"Error in the DLL\r\n"},
    {0x80080005, u"Server execution failed\r\n"},
    {0x80090003, u"Bad Key.\r\n"},
    {0x80090004, u"Bad Length.\r\n"},
    {0x80090005, u"Bad Data.\r\n"},
    {0x80090006, u"Invalid Signature.\r\n"},
    {0x80090008, u"Invalid algorithm specified.\r\n"},
    {0x80090009, u"Invalid flags specified.\r\n"},
    {0x8009000B, u"Key not valid for use in specified state.\r\n"},
    {0x8009000D, u"Key does not exist.\r\n"},
    {0x8009000F, u"Object already exists.\r\n"},
    {0x80090016, u"Keyset does not exist\r\n"},
    {0x80090017, u"Provider type not defined.\r\n"},
    {0x80090020, u"An internal error occurred.\r\n"},
    {0x80091001, u"An error occurred while performing an operation on a cryptographic message.\r\n"},
    {0x80091002, u"Unknown cryptographic algorithm.\r\n"},
    {0x80091004, u"Invalid cryptographic message type.\r\n"},
    {0x80092002, u"An error occurred during encode or decode operation.\r\n"},
    {0x80092004, u"Cannot find object or property.\r\n"},
    {0x8009200C, u"Cannot find the certificate and private key to use for decryption.\r\n"},
    {0x80092010, u"The certificate is revoked.\r\n"},
    {0x80092012, u"The revocation function was unable to check revocation for the certificate.\r\n"},
    {0x80092013, u"The revocation function was unable to check revocation because the revocation server was offline.\r\n"},
    {0x8009310B, u"ASN1 bad tag value met.\r\n"},
    {0x800B0101, u"A required certificate is not within its validity period when verifying against the current system clock or the timestamp in the signed file.\r\n"},
    {0x800B0109, u"A certificate chain processed, but terminated in a root certificate which is not trusted by the trust provider.\r\n"},
    {0x800B010A, u"A certificate chain could not be built to a trusted root authority.\r\n"},
    {0x800B010C, u"A certificate was explicitly revoked by its issuer.\r\n"},
};

// Checks the order while compiling, because the binary search below would silently miss rows in a
// table out of order. With 123 placed before 122 the comparison finds a row smaller than the one
// before it and the build stops. Two rows with the same code pass, as neither is smaller than the
// other; the search would then return the text of the first and the second would never be seen.
static_assert(std::is_sorted(std::begin(messages), std::end(messages),
                             [](const message& a, const message& b) { return a.code < b.code; }));

}  // namespace

// Finds the text for an error number or HRESULT, or returns nullptr when the table has none, so
// callers must test the result before using it. Code 0 is an ordinary row and gives the success
// text, not nullptr. The pointer refers to constant storage: it stays valid, must not be freed,
// and the function can run on several threads at once because it changes nothing shared. An
// HRESULT that wraps a system error shares that error's row: 0x80070005 becomes 5 and gives
// "Access is denied.", while 0x80090016 has another facility and is looked up unchanged.
const char16_t* system_message_text(DWORD code)
{
    // The Win32 facility carries a system error number in its low 16 bits.
    if ((code & 0xffff0000u) == 0x80070000u) code &= 0xffffu;
    // Gives the first row whose code is not below the one sought, which need not be an exact
    // match: 5 stops at the row for 5, but 7 has no row and stops at 8. A code above the last row,
    // such as 0xFFFFFFFF, gives the end of the table. The comparison takes a row on the left and a
    // bare code on the right, the order in which lower_bound passes them, and it must agree with
    // the order asserted above.
    auto found = std::lower_bound(std::begin(messages), std::end(messages), code,
                                  [](const message& m, DWORD c) { return m.code < c; });
    // The test for the end has to come first, since there is no row to read there. The second test
    // turns a mere neighbour into a miss: for 7 the row found holds 8, so the result is nullptr
    // and not the text of another error.
    return found != std::end(messages) && found->code == code ? found->text : nullptr;
}

}  // namespace wq::platform
