// The page script; see page_script.hpp. Elements that are not shown count
// as empty even when their text is there: a hidden "0,00" bonus is no
// balance, and innerText returns the text of a display:none element whole.
#include "balances/page_script.hpp"

namespace tessaro::balances {

namespace {

constexpr std::string_view SCRIPT = R"JS((() => {
  const amount = /(?:€|EUR|USD|\$|£)\s*[0-9][0-9.,\s]*[0-9]|[0-9][0-9.,]*[0-9]\s*(?:€|EUR|USD|\$|£)/i;
  const keyword = /saldo|balance|totale|available|disponibil|conto|wallet|fondi|credit/i;
  const shown = (el) => typeof el.checkVisibility === 'function' ? el.checkVisibility() : el.offsetParent !== null;
  const visibleText = (el) => {
    if (!shown(el)) return '';
    const rendered = (el.innerText || '').trim();
    return rendered || (el.textContent || '').trim();
  };
  const selectors = ['[class*="balance" i]', '[class*="saldo" i]', '[id*="balance" i]', '[id*="saldo" i]',
                     '[class*="wallet" i]', '[class*="credit" i]', '[data-testid*="balance" i]'];
  for (const selector of selectors) {
    for (const el of document.querySelectorAll(selector)) {
      const text = visibleText(el);
      const m = text && text.length < 80 ? text.match(amount) : null;
      if (m) return {saldo: m[0], site: location.hostname};
    }
  }
  const leaves = document.body ? [...document.body.querySelectorAll('*')].filter((el) => el.children.length === 0) : [];
  for (const el of leaves) {
    const text = visibleText(el);
    const m = text && text.length < 80 && keyword.test(text) ? text.match(amount) : null;
    if (m) return {saldo: m[0], site: location.hostname};
  }
  for (const el of leaves) {
    const text = visibleText(el);
    const m = text && text.length < 40 ? text.match(amount) : null;
    if (m) return {saldo: m[0], site: location.hostname};
  }
  return {saldo: null, site: location.hostname};
})())JS";

}  // namespace

std::string_view balance_page_script() { return SCRIPT; }

}  // namespace tessaro::balances
