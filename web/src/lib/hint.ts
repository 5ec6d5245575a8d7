// Help texts mark bold words between double asterisks. They are split into
// plain and bold pieces and rendered as text nodes, never as markup.

export interface TextPiece {
  text: string;
  bold: boolean;
}

export function boldPieces(text: string): TextPiece[] {
  return text
    .split('**')
    .map((piece, i) => ({ text: piece, bold: i % 2 === 1 }))
    .filter((p) => p.text.length > 0);
}
