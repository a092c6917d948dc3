// The folder part of a file path, for Unix and Windows separators alike. A path whose only
// separator is its first character (or that has none) is returned unchanged.
export function parentFolder(path) {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut > 0 ? path.slice(0, cut) : path;
}

export const isBlank = (text) => text == null || text.trim() === '';
