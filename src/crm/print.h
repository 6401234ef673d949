// The print workflow: the screen captures the scan tool stored on a
// generation VI card are read into the CRM's capture folder, converted to
// JPEG images and inserted into the current customer's record, and the
// customer's document is printed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/session.h"
#include "crm/crm.h"

namespace vkm {
class VKM6Card;
}

namespace vkm::crm {

struct PrintResult {
    bool ran = false;  // a card was connected, so the workflow started
    bool ok = false;   // every capture was inserted and the document printed
    std::string customerKey;
    std::vector<std::string> captures;  // read from the card into the capture folder
    std::vector<std::string> inserted;  // images the CRM program took
    std::string error;                  // the text shown to the user
    std::string reason;                 // why (the CRM's or the file's reason)
};

// The capture files of the card (names ending in ".raw15" or ".raw4", the
// pictures the read-back prints), as node ids, in catalogue order.
std::vector<uint32_t> CaptureNodes(const VKM6Card& vi);

// Reads the nodes (mode 2: captures only, the date and time added to each
// name) into the capture folder, fetches the customer (request 1), converts
// and inserts each capture (request 2; the image is removed once inserted)
// and asks for the printout (request 3). Nothing happens without a card. A
// failure stops the workflow and is shown in an error box with its reason.
// The wait for the CRM program ends on the session's cancel.
PrintResult Button_printClick(Session& s, VKM6Card& vi, Crm& crm, const std::vector<uint32_t>& nodes);

}  // namespace vkm::crm
