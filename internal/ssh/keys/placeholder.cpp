// Placeholder translation unit; the folder's sources replace it.
