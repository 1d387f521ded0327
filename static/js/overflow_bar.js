// Keeps a bar on one line: what does not fit moves into the bar's "⋯" menu
// (lowest data-overflow priority first, then from the end) and comes back
// when there is room. The nodes themselves move, so their ids, listeners and
// other modules' buttons keep working; an item marked data-keep never moves.
import { el } from './dom.js';

const DEFAULT_PRIORITY = 3;

// True when `node` is in `bar` or in the part of it its menu holds: a
// listener on the bar hears its items wherever they are.
export function inBar(bar, node) {
  return bar.contains(node) || node?.closest?.('.overflow-menu')?.overflowBar?.bar === bar;
}

export class OverflowBar {
  constructor(bar, { label = 'Altri comandi' } = {}) {
    this.bar = bar;
    this.moved = [];  // [{item, slot}] in the order they left
    this.more = el('button', { class: 'btn overflow-more', type: 'button', 'data-keep': '', 'aria-haspopup': 'true',
      'aria-expanded': 'false', title: label, 'aria-label': label, hidden: true, text: '⋯' });
    this.menu = el('div', { class: 'overflow-menu', hidden: true, 'aria-label': label });
    this.menu.overflowBar = this;
    bar.append(this.more);
    document.body.append(this.menu);
    this.more.addEventListener('click', () => this.toggle());
    this.menu.addEventListener('click', (ev) => {
      // A button done is a menu done; fields and menus stay open for their input.
      if (ev.target.closest('button') && !ev.target.closest('form')) this.toggle(false);
    });
    document.addEventListener('pointerdown', (ev) => {
      if (!this.menu.hidden && !this.menu.contains(ev.target) && !this.more.contains(ev.target)) this.toggle(false);
    });
    // The bar's size, an item's size (a button shown, a longer count) and new items.
    this.resize = new ResizeObserver(() => this.schedule());
    this.resize.observe(bar);
    this.mutations = new MutationObserver(() => this.schedule());
    this.mutations.observe(bar, { childList: true, subtree: true, attributes: true, attributeFilter: ['hidden'] });
    // The bar never scrolls: a focused item at its end must not push the start away.
    bar.addEventListener('scroll', () => {
      bar.scrollLeft = 0;
    });
    this.schedule();
  }

  get open() {
    return !this.menu.hidden;
  }

  toggle(show = this.menu.hidden) {
    this.menu.hidden = !show;
    this.more.setAttribute('aria-expanded', String(show));
    if (!show) return;
    const at = this.more.getBoundingClientRect();
    this.menu.style.top = `${Math.round(at.bottom + 4)}px`;
    this.menu.style.right = `${Math.max(8, Math.round(window.innerWidth - at.right))}px`;
    this.menu.querySelector('button, input, select, [tabindex]')?.focus({ preventScroll: true });
  }

  schedule() {
    if (this.pending) return;
    this.pending = requestAnimationFrame(() => {
      this.pending = 0;
      this.layout();
    });
  }

  _overflows() {
    return this.bar.scrollWidth > this.bar.clientWidth + 1;
  }

  _candidates() {
    const items = [...this.bar.children].filter((n) => n !== this.more && !('keep' in n.dataset) && !n.classList.contains('spacer'));
    const priority = (n) => Number(n.dataset.overflow ?? DEFAULT_PRIORITY);
    // Stable: equal priorities leave from the end of the bar.
    return items.map((n, i) => [n, i]).sort((a, b) => priority(a[0]) - priority(b[0]) || b[1] - a[1]).map(([n]) => n);
  }

  layout() {
    for (const item of this.bar.children) this.resize.observe(item);
    for (const { item, slot } of this.moved.reverse()) slot.replaceWith(item);
    this.moved = [];
    this.more.hidden = true;
    if (this._overflows()) {
      this.more.hidden = false;
      for (const item of this._candidates()) {
        if (!this._overflows()) break;
        const slot = document.createComment('overflow');
        item.before(slot);
        this.moved.push({ item, slot });
        this.menu.prepend(item);
      }
      // Keep the menu's order that of the bar.
      const order = this.moved.slice().sort((a, b) =>
        (a.slot.compareDocumentPosition(b.slot) & Node.DOCUMENT_POSITION_FOLLOWING) ? -1 : 1);
      this.menu.replaceChildren(...order.map((m) => m.item));
    }
    if (!this.moved.length) this.toggle(false);
    this.bar.scrollLeft = 0;
    this.mutations.takeRecords();
  }
}
