// The list of one dictionary or snippets page visit: loading, adding, editing, switching and
// deleting entries through the program's commands, with the page error each failure leaves.
import { errorText } from '../error-text';
import { invoke } from '../shell';
import { visibleCount, visibleEntries, type Ranked } from './list-view';

export interface Entry extends Ranked {
  id: string;
  enabled: boolean;
}

export interface EntryCommands {
  list: string;
  add: string;
  update: string;
  remove: string;
}

export interface EntryListOptions<T> {
  commands: EntryCommands;
  // The texts the search looks in.
  texts: (entry: T) => string[];
  // The page error of a failed load, before the program's text.
  loadFailed: string;
  // A successful add or edit also clears the page error (snippets).
  successClearsError?: boolean;
}

export class EntryList<T extends Entry> {
  entries = $state<T[]>([]);
  loading = $state(true);
  // The page error, until the next load clears it or another error replaces it.
  error = $state<string | null>(null);
  search = $state('');
  adding = $state(false);
  // The entry in edit mode (at most one).
  editingId = $state<string | null>(null);
  pendingRemove = $state<T | null>(null);
  readonly visible = $derived.by(() => visibleEntries(this.entries, this.search, this.options.texts));
  readonly count = $derived(visibleCount(this.visible.length, this.entries.length, this.search));

  constructor(private readonly options: EntryListOptions<T>) {}

  async reload(): Promise<void> {
    this.loading = true;
    this.error = null;
    try {
      this.entries = await invoke<T[]>(this.options.commands.list);
    } catch (error) {
      this.error = this.options.loadFailed + errorText(error);
      this.entries = [];
    } finally {
      this.loading = false;
    }
  }

  // Adds an entry with the (trimmed) texts; true when the program took it.
  async add(texts: Record<string, string>): Promise<boolean> {
    if (this.adding || Object.values(texts).some((text) => text === '')) return false;
    this.adding = true;
    try {
      const created = await invoke<T>(this.options.commands.add, texts);
      this.entries = [created, ...this.entries];
      if (this.options.successClearsError) this.error = null;
      return true;
    } catch (error) {
      this.error = 'Hinzufügen fehlgeschlagen: ' + errorText(error);
      return false;
    } finally {
      this.adding = false;
    }
  }

  // Saves the edited (trimmed) texts of the entry in edit mode; an empty text does nothing.
  async saveEdit(texts: Record<string, string>): Promise<void> {
    const id = this.editingId;
    if (id === null || Object.values(texts).some((text) => text === '')) return;
    try {
      await invoke(this.options.commands.update, { id, ...texts });
      const updated_at = Date.now();
      this.entries = this.entries.map((e) => (e.id === id ? { ...e, ...texts, updated_at } : e));
      if (this.editingId === id) this.editingId = null;
      if (this.options.successClearsError) this.error = null;
    } catch (error) {
      this.error = 'Speichern fehlgeschlagen: ' + errorText(error);
    }
  }

  // Keys in the edit fields: Enter in a single-line field saves (in a multi-line one it makes a
  // new line), Escape leaves edit mode.
  editKeydown(event: KeyboardEvent, save: () => void): void {
    if (event.key === 'Enter' && event.currentTarget instanceof HTMLInputElement) {
      event.preventDefault();
      save();
    } else if (event.key === 'Escape') {
      this.editingId = null;
    }
  }

  async toggleEnabled(entry: T): Promise<void> {
    const enabled = !entry.enabled;
    try {
      await invoke(this.options.commands.update, { id: entry.id, enabled });
      this.entries = this.entries.map((e) => (e.id === entry.id ? { ...e, enabled } : e));
    } catch (error) {
      this.error = 'Status-Wechsel fehlgeschlagen: ' + errorText(error);
    }
  }

  async confirmRemove(): Promise<void> {
    const entry = this.pendingRemove;
    this.pendingRemove = null;
    if (!entry) return;
    try {
      await invoke(this.options.commands.remove, { id: entry.id });
      this.entries = this.entries.filter((e) => e.id !== entry.id);
    } catch (error) {
      this.error = 'Löschen fehlgeschlagen: ' + errorText(error);
    }
  }
}
