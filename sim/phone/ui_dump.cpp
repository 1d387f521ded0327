// Generates the UI hierarchy XML in uiautomator's own format.
#include "phone/ui_dump.hpp"

#include "phone/phone.hpp"

#include <fstream>
#include <sstream>

namespace tessaro::sim {

namespace {

// Builds a tree of nodes in memory and serialises it to a single XML string. ui_hierarchy_xml
// picks the source from the phone's state: nothing when the screen is off, the keyguard when
// locked, then the fixture file, then the built-in app screen. Both built-in screens compute their
// bounds as integer fractions of the display size, and document and write_node turn the finished
// tree into text. Nodes hold their children by value, so a node has to be filled before it is
// added to its parent.
struct Node {
    // Nodes are built with positional braces, so changing the order of these members would put
    // values into the wrong attributes.
    std::string text, resource_id, cls, content_desc;
    // Left, top, right and bottom in display pixels, not relative to the parent. They have no
    // defaults, so each brace list has to supply them.
    int x1, y1, x2, y2;
    bool clickable = false;
    std::vector<Node> children;
};

// Works byte by byte; multi-byte UTF-8 such as the euro sign passes through unchanged because none
// of its bytes equals one of these ASCII characters.
std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

// Writes the node and then its children depth first; index is the position among siblings. Class
// and package are written without escaping, so they must not contain XML special characters.
void write_node(std::string& out, const Node& n, int index, const std::string& package) {
    out += "<node index=\"" + std::to_string(index) + "\" text=\"" + escape(n.text) + "\" resource-id=\"" +
           escape(n.resource_id) + "\" class=\"" + n.cls + "\" package=\"" + package + "\" content-desc=\"" +
           escape(n.content_desc) + "\" checkable=\"false\" checked=\"false\" clickable=\"" + (n.clickable ? "true" : "false") +
           "\" enabled=\"true\" focusable=\"" + (n.clickable ? "true" : "false") +
           "\" focused=\"false\" scrollable=\"false\" long-clickable=\"false\" password=\"false\" selected=\"false\" bounds=\"[" +
           std::to_string(n.x1) + "," + std::to_string(n.y1) + "][" + std::to_string(n.x2) + "," + std::to_string(n.y2) + "]\"";
    if (n.children.empty()) {
        out += " />";
        return;
    }
    out += ">";
    for (std::size_t i = 0; i < n.children.size(); ++i) write_node(out, n.children[i], static_cast<int>(i), package);
    out += "</node>";
}

// The result is one line with no newline at the end.
std::string document(const Node& root, int rotation, const std::string& package) {
    std::string out = "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><hierarchy rotation=\"" +
                      std::to_string(rotation) + "\">";
    write_node(out, root, 0, package);
    return out + "</hierarchy>";
}

Node text_view(std::string text, std::string id, int x1, int y1, int x2, int y2, bool clickable = false) {
    return Node{std::move(text), std::move(id), "android.widget.TextView", "", x1, y1, x2, y2, clickable, {}};
}

// Shows the swipe hint until swiped_up is set, then the PIN prompt and field. On a 1080x2400
// display the field spans x 180 to 900 and y 960 to 1080.
std::string keyguard_xml(const Phone& phone, int w, int h) {
    Node root{"", "", "android.widget.FrameLayout", "", 0, 0, w, h, false, {}};
    // Multiplying before dividing loses less to integer division: for w = 10, w * 3 / 4 is 7,
    // while w / 4 * 3 would be 6.
    root.children.push_back(text_view("12:00", "com.android.systemui:id/keyguard_clock", w / 4, h / 8, w * 3 / 4, h / 4));
    if (phone.screen.swiped_up) {
        root.children.push_back(text_view("Inserisci PIN", "com.android.systemui:id/keyguard_message_area", w / 6, h * 3 / 10, w * 5 / 6, h * 7 / 20));
        Node field{"", "com.android.systemui:id/pinEntry", "android.widget.EditText", "Area PIN", w / 6, h * 2 / 5, w * 5 / 6, h * 9 / 20, true, {}};
        // One asterisk per entered character, so the dump shows the length of the entry but not
        // its digits.
        field.text = std::string(phone.screen.pin_entry.size(), '*');
        root.children.push_back(field);
    } else {
        root.children.push_back(text_view("Scorri verso l'alto per sbloccare", "com.android.systemui:id/keyguard_indication_text",
                                          w / 8, h * 17 / 20, w * 7 / 8, h * 9 / 10));
    }
    return document(root, phone.screen.rotation, "com.android.systemui");
}

}  // namespace

std::string default_app_hierarchy_xml(int w, int h, int rotation, const std::string& user_name) {
    // The vertical unit of the layout: 150 pixels for a height of 2400. Rows are placed in
    // multiples of it, and the content starts one unit below the top.
    const int bar = h / 16;
    Node root{"", "", "android.widget.FrameLayout", "", 0, 0, w, h, false, {}};
    Node content{"", "android:id/content", "android.widget.LinearLayout", "", 0, bar, w, h, false, {}};
    content.children.push_back(text_view("SNAI", "it.snai.sportbet:id/toolbar_title", w / 24, bar, w / 3, 2 * bar));
    content.children.push_back(text_view("Ciao " + user_name, "it.snai.sportbet:id/greeting", w / 24, 2 * bar, w * 2 / 3, 3 * bar));
    // The balance row: a label on the left, the amount with its euro sign on the right.
    content.children.push_back(text_view("Saldo", "it.snai.sportbet:id/balance_label", w / 24, 3 * bar, w / 3, 4 * bar));
    content.children.push_back(text_view("€ 1.234,56", "it.snai.sportbet:id/balance_value", w / 2, 3 * bar, w * 23 / 24, 4 * bar));
    // The two buttons leave w / 48 free on each side of the middle: at width 1080 they span 45 to
    // 518 and 562 to 1035.
    content.children.push_back(text_view("Ricarica", "it.snai.sportbet:id/deposit_button", w / 24, 4 * bar + bar / 4, w / 2 - w / 48, 5 * bar, true));
    content.children.push_back(text_view("Preleva", "it.snai.sportbet:id/withdraw_button", w / 2 + w / 48, 4 * bar + bar / 4, w * 23 / 24, 5 * bar, true));
    // The list reaches from 6 bars to 2 bars above the bottom, where the navigation starts. At
    // height 2400 that is 900 to 2100, and the three rows of 2 bars end at 1800.
    Node list{"", "it.snai.sportbet:id/events", "androidx.recyclerview.widget.RecyclerView", "", 0, 6 * bar, w, h - 2 * bar, false, {}};
    const char* events[] = {"Inter - Milan", "Roma - Lazio", "Juventus - Napoli"};
    for (int i = 0; i < 3; ++i) {
        int top = 6 * bar + i * 2 * bar;
        Node row{"", "it.snai.sportbet:id/event_row", "android.view.ViewGroup", "", 0, top, w, top + 2 * bar, true, {}};
        row.children.push_back(text_view(events[i], "it.snai.sportbet:id/event_name", w / 24, top, w * 7 / 12, top + bar));
        row.children.push_back(text_view("Oggi 20:45", "it.snai.sportbet:id/event_time", w / 24, top + bar, w * 7 / 12, top + 2 * bar));
        list.children.push_back(std::move(row));
    }
    content.children.push_back(std::move(list));
    Node nav{"", "it.snai.sportbet:id/bottom_nav", "android.widget.LinearLayout", "", 0, h - 2 * bar, w, h, false, {}};
    const char* tabs[] = {"Sport", "Live", "Casinò", "Profilo"};
    // Each tab's right edge uses the same formula as the next one's left edge, so rounding leaves
    // no gap: width 1082 gives edges 0, 270, 541, 811 and 1082.
    for (int i = 0; i < 4; ++i)
        nav.children.push_back(text_view(tabs[i], "it.snai.sportbet:id/tab", i * w / 4, h - 2 * bar, (i + 1) * w / 4, h, true));
    content.children.push_back(std::move(nav));
    root.children.push_back(std::move(content));
    return document(root, rotation, "it.snai.sportbet");
}

std::optional<std::string> ui_hierarchy_xml(const Phone& phone) {
    if (!phone.awake()) return std::nullopt;
    auto [w, h] = phone.display_size();
    // Checked before the fixture, so a locked phone shows the keyguard even when a fixture is set.
    if (phone.screen.locked) return keyguard_xml(phone, w, h);
    if (!phone.profile.ui_fixture.empty()) {
        std::ifstream f(phone.profile.ui_fixture, std::ios::binary);
        // A fixture that cannot be opened falls through to the built-in screen. One that opens is
        // returned byte for byte, without adapting it to display size or rotation.
        if (f) {
            std::stringstream ss;
            ss << f.rdbuf();
            return ss.str();
        }
    }
    // All digits of the serial are joined to make the user name, so "AB12-3" gives "player_123"
    // and a serial without digits gives "player_1".
    std::string digits;
    for (char c : phone.profile.serial)
        if (c >= '0' && c <= '9') digits += c;
    return default_app_hierarchy_xml(w, h, phone.screen.rotation, "player_" + (digits.empty() ? std::string("1") : digits));
}

}  // namespace tessaro::sim
