// Building page elements: el('button', { class: 'btn', text: 'Avvia' }, child...).
// "class" and "text" set the class name and the text; other attributes are
// set as given (true as a bare attribute; false, null and undefined left out).
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') node.className = v;
    else if (k === 'text') node.textContent = v;
    else if (v !== undefined && v !== null && v !== false) node.setAttribute(k, v === true ? '' : v);
  }
  node.append(...children);
  return node;
}
