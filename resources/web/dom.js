// The page's one element finder: the element of this id, or null.
export const $ = (id) => document.getElementById(id);
