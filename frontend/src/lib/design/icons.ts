// The kit's stroke icons on a 16 x 16 grid: each a list of paths, stroked in the current text
// colour (1.2 wide unless a path says otherwise) or, for `fill`, filled with it.

export interface IconPath {
  d: string;
  width?: number;
  fill?: boolean;
}

export const ICON_NAMES = [
  'home',
  'mic',
  'key',
  'user',
  'plug',
  'shield',
  'info',
  'plus',
  'check',
  'x',
  'close',
  'search',
  'chevron-down',
  'arrow',
  'dots',
  'cloud',
  'house',
  'download',
  'sun',
  'moon',
  'clock',
  'copy',
  'trash',
  'book',
] as const;

export type IconName = (typeof ICON_NAMES)[number];

// A full circle as a path (two half arcs).
const circle = (cx: number, cy: number, r: number) =>
  `M${cx + r} ${cy}A${r} ${r} 0 1 1 ${cx - r} ${cy}A${r} ${r} 0 1 1 ${cx + r} ${cy}Z`;

const round = (n: number) => Math.round(n * 100) / 100;

// Eight short rays around the sun's disc.
const rays = Array.from({ length: 8 }, (_, i) => {
  const a = (i * Math.PI) / 4;
  const [c, s] = [Math.cos(a), Math.sin(a)];
  return `M${round(8 + 4.9 * c)} ${round(8 + 4.9 * s)}L${round(8 + 6.4 * c)} ${round(8 + 6.4 * s)}`;
}).join('');

const cross: IconPath[] = [{ d: 'M4 4L12 12M12 4L4 12', width: 1.4 }];

export const ICONS: Record<IconName, IconPath[]> = {
  home: [
    { d: 'M1.8 7.6L8 2l6.2 5.6' },
    { d: 'M3.5 6.3v6.2A1.5 1.5 0 0 0 5 14h1.6v-3.6h2.8V14H11a1.5 1.5 0 0 0 1.5-1.5V6.3' },
  ],
  mic: [
    { d: 'M6 3.5a2 2 0 0 1 4 0v4a2 2 0 0 1-4 0z' },
    { d: 'M3.5 7.5a4.5 4.5 0 0 0 9 0' },
    { d: 'M8 12v2.3M5.8 14.3h4.4' },
  ],
  key: [{ d: circle(4.8, 8, 2.8) }, { d: 'M7.6 8h6.9M12.6 8v2.4M10.6 8v1.8' }],
  user: [{ d: circle(8, 5.3, 2.8) }, { d: 'M2.6 14.2a5.4 5.4 0 0 1 10.8 0' }],
  plug: [{ d: 'M6 1.6v3M10 1.6v3' }, { d: 'M4 4.6h8v2.6a4 4 0 0 1-8 0z' }, { d: 'M8 11.2v3.2' }],
  shield: [{ d: 'M8 1.6l5.4 2v4c0 3.4-2.3 5.7-5.4 6.9C4.9 13.3 2.6 11 2.6 7.6v-4z' }],
  info: [{ d: circle(8, 8, 6.4) }, { d: 'M8 7.3v4.2', width: 1.4 }, { d: 'M8 4.9v.05', width: 1.4 }],
  plus: [{ d: 'M8 3v10M3 8h10', width: 1.4 }],
  check: [{ d: 'M3 8.6l3.3 3.3L13 4.6', width: 1.6 }],
  x: cross,
  close: cross,
  search: [{ d: circle(7, 7, 4.2), width: 1.4 }, { d: 'M10.1 10.1l3.6 3.6', width: 1.4 }],
  'chevron-down': [{ d: 'M4 6l4 4 4-4', width: 1.4 }],
  arrow: [{ d: 'M6 4l4 4-4 4', width: 1.4 }],
  dots: [
    { d: circle(3.4, 8, 1.25), fill: true },
    { d: circle(8, 8, 1.25), fill: true },
    { d: circle(12.6, 8, 1.25), fill: true },
  ],
  cloud: [{ d: 'M4.6 12.6h7a2.9 2.9 0 0 0 .3-5.8 3.9 3.9 0 0 0-7.6.9 2.5 2.5 0 0 0 .3 4.9z' }],
  house: [{ d: 'M2.2 7.2L8 2.4l5.8 4.8' }, { d: 'M3.6 6.2v7.6h8.8V6.2' }, { d: 'M6.6 13.8v-3.6h2.8v3.6' }],
  download: [{ d: 'M8 2v8.6M4.6 7.2L8 10.6l3.4-3.4M3 13.6h10', width: 1.3 }],
  sun: [{ d: circle(8, 8, 2.8) }, { d: rays }],
  moon: [{ d: 'M13.2 9.6A5.6 5.6 0 1 1 6.4 2.8a4.5 4.5 0 0 0 6.8 6.8z' }],
  clock: [{ d: circle(8, 8, 6.4) }, { d: 'M8 4.4V8l2.6 2.6' }],
  copy: [
    { d: 'M5.6 7.1a1.5 1.5 0 0 1 1.5-1.5h5.3a1.5 1.5 0 0 1 1.5 1.5v5.3a1.5 1.5 0 0 1-1.5 1.5H7.1a1.5 1.5 0 0 1-1.5-1.5z' },
    { d: 'M10.4 5.6V3.6a1.5 1.5 0 0 0-1.5-1.5H3.6a1.5 1.5 0 0 0-1.5 1.5v5.3a1.5 1.5 0 0 0 1.5 1.5h2' },
  ],
  trash: [
    { d: 'M2.4 4.2h11.2M6 4.2V2.4h4v1.8' },
    { d: 'M3.8 4.2l.8 8.8a1.3 1.3 0 0 0 1.3 1.2h4.2a1.3 1.3 0 0 0 1.3-1.2l.8-8.8' },
    { d: 'M6.6 6.8v4.6M9.4 6.8v4.6' },
  ],
  book: [
    { d: 'M8 4.2C6.6 3.1 4.6 2.7 2 2.9v9.6c2.6-.2 4.6.2 6 1.3 1.4-1.1 3.4-1.5 6-1.3V2.9c-2.6-.2-4.6.2-6 1.3z' },
    { d: 'M8 4.2v9.6' },
  ],
};

// The paths of a name, or none for a name outside the set.
export function iconPaths(name: string): IconPath[] {
  return Object.hasOwn(ICONS, name) ? ICONS[name as IconName] : [];
}
