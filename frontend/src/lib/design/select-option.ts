// One entry of a Select: the value it stands for and the text shown.
export interface SelectOption {
  value: string;
  label: string;
}
